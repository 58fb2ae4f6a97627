/*
 * Runs each health check on a thread of its own and keeps only its latest outcome, so a probe
 * reads stored results and never waits for a check to run. Add validates a check and starts its
 * thread, which repeats until a stop is requested by the root token or the destructor. Probe
 * combines the outcomes into one status, and the result turns that into an HTTP code and JSON. The
 * list of checks has its own lock, and each check guards its last error with another.
 */
#include "observability/health.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

#include "common/json_string.h"

namespace cryptoengine::observability {
namespace {

constexpr char kNoChecksCompleted[] = "no checks completed";
constexpr char kShutdownCheck[] = "shutdown";
constexpr char kStopping[] = "service is stopping";

// `v` / 10^digits with its fraction, trailing zeros dropped: (1500, 3) ->
// "1.5".
std::string Decimal(uint64_t v, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  std::string frac = std::to_string(v % scale);
  // Restores the leading zeros lost in the conversion: (1005, 3) leaves a remainder of 5, which
  // becomes "005" and gives "1.005".
  frac.insert(0, digits - frac.size(), '0');
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  if (!frac.empty()) out += '.' + frac;
  return out;
}

// A duration as the configuration writes it: "0s", "1.5ms", "-1s", "1m30s",
// "2h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  // Negating as unsigned also works for the smallest int64_t, whose positive counterpart does not
  // fit in the signed type.
  const uint64_t u = n < 0 ? 0 - static_cast<uint64_t>(n) : n;
  std::string out;
  if (u == 0) {
    return "0s";
  } else if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000'000) {
    out = Decimal(u, 3) + "\u00b5s";
  } else if (u < 1000'000'000) {
    out = Decimal(u, 6) + "ms";
  } else {
    const uint64_t seconds = u / 1000'000'000;
    // Only the seconds within the minute carry a fraction: 90.5 s gives "30.5s" here and "1m30.5s"
    // after the minutes are put in front.
    out = Decimal(seconds % 60 * 1000'000'000 + u % 1000'000'000, 9) + "s";
    if (const uint64_t minutes = seconds / 60; minutes > 0) {
      out = std::to_string(minutes % 60) + "m" + out;
      if (const uint64_t hours = minutes / 60; hours > 0) {
        out = std::to_string(hours) + "h" + out;
      }
    }
  }
  return n < 0 ? "-" + out : out;
}

std::string Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return "";
  return std::string(s.substr(begin, s.find_last_not_of(kSpace) - begin + 1));
}

}  // namespace

// Stopping wins over the status. A failing optional check alone gives WARN and still answers 200.
int HealthChecker::Result::HTTPResponseCode() const {
  if (Stopping) return 503;
  return Status == "OK" || Status == "WARN" ? 200 : 504;
}

std::string HealthChecker::Result::JSON() const {
  std::string out = "{\"status\":\"" + Status + "\",\"health\":{";
  // Each entry can end in a comma because the errors array follows, even when it is empty.
  for (const auto& [name, ok] : Checks) {
    AppendJSONString(out, name);
    out += ok ? ":true," : ":false,";
  }
  out += "\"errors\":[";
  for (size_t i = 0; i < Errors.size(); ++i) {
    if (i > 0) out += ',';
    AppendJSONString(out, Errors[i]);
  }
  out += "]}}";
  return out;
}

struct Health::Check {
  std::string name;
  Checker f;
  std::chrono::nanoseconds interval;
  bool optional;
  std::mutex mu;
  std::condition_variable_any wake;  // never notified: waits end on stop
  // Starting with an error makes a check count as failed until its first run succeeds.
  std::optional<Error> last_error = Error(kNoChecksCompleted);  // guarded by mu
  std::thread thread;

  // Runs the check every `interval` until `stop` is requested.
  void Run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      // The check gets one interval to finish, and the pause below starts only after it returns:
      // with a 10 s interval, a check that takes 3 s starts every 13 s.
      const auto deadline = DeadlineAfter(interval);
      const Status outcome =
          f(CallContext().WithDeadline(deadline).WithStopToken(stop));
      // Locked only after the check has returned, so a slow check does not hold up Probe.
      std::unique_lock lock(mu);
      if (outcome) {
        last_error.reset();
      } else {
        last_error = outcome.error();
      }
      // Gives up `mu` while sleeping. The predicate stays false, so a spurious wake-up does not
      // cut the pause short.
      wake.wait_until(lock, stop, DeadlineAfter(interval),
                      [] { return false; });
    }
  }
};

// If the root is already stopped, the callback runs during this construction, so `stop_` must be
// declared before `on_root_stop_`.
Health::Health(std::stop_token root)
    : on_root_stop_(std::move(root), [this] { stop_.request_stop(); }) {}

Health::~Health() {
  // Must come before the joins, as the threads loop until they see it. A join still waits for a
  // check that is in progress.
  stop_.request_stop();
  for (const std::unique_ptr<Check>& check : checks_) check->thread.join();
}

Status Health::AddRequired(std::string name, Checker checker,
                           std::chrono::nanoseconds interval) {
  return Add(std::move(name), std::move(checker), interval, false);
}

Status Health::AddOptional(std::string name, Checker checker,
                           std::chrono::nanoseconds interval) {
  return Add(std::move(name), std::move(checker), interval, true);
}

Status Health::Add(std::string name, Checker checker,
                   std::chrono::nanoseconds interval, bool optional) {
  // Trimmed first, so a name of nothing but spaces is rejected as empty.
  name = Trim(name);
  if (name.empty()) return Fail("name has empty value");
  // A zero or negative interval would leave the thread no pause between runs.
  if (interval <= std::chrono::nanoseconds::zero()) {
    return Fail("invalid interval value: " + FormatDuration(interval));
  }
  auto check = std::make_unique<Check>();
  check->name = std::move(name);
  check->f = std::move(checker);
  check->interval = interval;
  check->optional = optional;
  std::unique_lock lock(mu_);
  // The thread keeps this reference. It stays valid when the vector grows, because only the owning
  // pointers move.
  Check& c = *check;
  checks_.push_back(std::move(check));
  c.thread = std::thread([&c, stop = stop_.get_token()] { c.Run(stop); });
  return {};
}

HealthChecker::Result Health::Probe() const {
  enum class Severity { kNone, kWarn, kFail };
  Severity severity = Severity::kNone;
  Result result;
  std::shared_lock lock(mu_);
  for (const std::unique_ptr<Check>& check : checks_) {
    std::lock_guard check_lock(check->mu);
    // Checks with the same name share this entry and the one added last sets it, while each
    // failure still gets its own error line.
    result.Checks[check->name] = !check->last_error.has_value();
    if (!check->last_error) continue;
    result.Errors.push_back(check->name + ": " + check->last_error->message());
    if (!check->optional) {
      // Severity only rises: a failing optional check never lowers a FAIL to WARN, whatever the
      // order of the checks.
      severity = Severity::kFail;
    } else if (severity != Severity::kFail) {
      severity = Severity::kWarn;
    }
  }
  // Forces FAIL even when all checks pass, and adds an entry that names the reason.
  if (stopping_.load()) {
    result.Stopping = true;
    result.Checks[kShutdownCheck] = false;
    result.Errors.push_back(std::string(kShutdownCheck) + ": " + kStopping);
    severity = Severity::kFail;
  }
  result.Status = severity == Severity::kNone   ? "OK"
                  : severity == Severity::kWarn ? "WARN"
                                                : "FAIL";
  return result;
}

}  // namespace cryptoengine::observability
