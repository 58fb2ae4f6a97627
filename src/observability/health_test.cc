/*
 * Runs the health registry on real threads and reads it back through Probe(), mostly with small
 * checkers that pass, fail or block until their context ends. Registration returns before a first
 * run has finished, so tests that need outcomes poll with ProbeSettled or wait on a condition
 * variable. An interval of one hour keeps a check to a single run within a test; intervals of
 * milliseconds appear where reruns or the time limit are the subject. The JSON escaping test fills
 * a Result by hand and needs no registry.
 */
#include "observability/health.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cryptoengine::observability {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

// Blocks until the run's context ends, then reports why.
Status WaitForContext(const CallContext& ctx) {
  while (!ctx.Done()) std::this_thread::sleep_for(milliseconds(1));
  // Read only after Done() is true, so the status is a failure naming why the run ended; callers
  // below use error() on it unchecked.
  return ctx.Err();
}

Health::Checker Passing() {
  return [](const CallContext&) -> Status { return {}; };
}

Health::Checker Failing(std::string text) {
  // Captures `text` by value because the checker runs on another thread after this function has
  // returned.
  return [text](const CallContext&) -> Status { return Fail(text); };
}

// Probes until no check is waiting for its first run.
HealthChecker::Result ProbeSettled(const Health& health) {
  // Has no bound of its own: a check that ends only with its context and has an hour's interval
  // would hold this loop for that hour.
  for (;;) {
    HealthChecker::Result r = health.Probe();
    bool pending = false;
    for (const std::string& e : r.Errors) {
      // Matches the text Health reports for an unfinished first run, so a checker failing with
      // that same text would look pending forever.
      pending |= e.ends_with(": no checks completed");
    }
    if (!pending) return r;
    std::this_thread::sleep_for(milliseconds(1));
  }
}

TEST(HealthTest, NoChecksIsOK) {
  // A default stop_token has no stop source, so only the destructor ends the checks. The braces
  // matter: with parentheses the line would declare a function.
  Health health{std::stop_token()};
  const HealthChecker::Result r = health.Probe();
  EXPECT_EQ(r.Status, "OK");
  EXPECT_EQ(r.HTTPResponseCode(), 200);
  EXPECT_EQ(r.JSON(), R"({"status":"OK","health":{"errors":[]}})");
}

TEST(HealthTest, RequiredCheckBeforeItsFirstRunEndsFails) {
  Health health{std::stop_token()};
  // The name is trimmed, so " db " is reported as "db". The checker cannot finish within the hour,
  // which makes the pending state certain when Probe() runs.
  ASSERT_TRUE(health.AddRequired(" db ", WaitForContext, hours(1)));
  const HealthChecker::Result r = health.Probe();
  EXPECT_EQ(r.Status, "FAIL");
  EXPECT_EQ(r.HTTPResponseCode(), 504);
  EXPECT_EQ(
      r.JSON(),
      R"({"status":"FAIL","health":{"db":false,"errors":["db: no checks completed"]}})");
  // Destruction cancels the run in progress and joins its thread.
}

struct Registration {
  std::string name;
  bool optional;
  Health::Checker checker;
};

struct OutcomeCase {
  std::string label;
  std::vector<Registration> checks;
  std::string status;
  int code;
  std::map<std::string, bool> results;
  std::vector<std::string> errors;
  // Last and defaulted, so rows that do not stop the registry can leave it out.
  bool stopping = false;
};

TEST(HealthTest, StatusFollowsTheFailingChecks) {
  const std::vector<OutcomeCase> cases = {
      {"all pass",
       {{"a", false, Passing()}, {"b", true, Passing()}},
       "OK",
       200,
       {{"a", true}, {"b", true}},
       {}},
      {"optional failing only",
       {{"a", false, Passing()}, {"cache", true, Failing("down")}},
       "WARN",
       200,
       {{"a", true}, {"cache", false}},
       {"cache: down"}},
      {"required and optional failing, in registration order",
       {{"z-optional", true, Failing("slow")},
        {"a-required", false, Failing("gone")},
        {"ok", false, Passing()}},
       "FAIL",
       504,
       {{"z-optional", false}, {"a-required", false}, {"ok", true}},
       {"z-optional: slow", "a-required: gone"}},
      {"stopping with every check passing",
       {{"a", false, Passing()}},
       "FAIL",
       503,
       {{"a", true}, {"shutdown", false}},
       {"shutdown: service is stopping"},
       true},
      {"stopping after a failing required check",
       {{"db", false, Failing("gone")}},
       "FAIL",
       503,
       {{"db", false}, {"shutdown", false}},
       {"db: gone", "shutdown: service is stopping"},
       true},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh registry for each row, since checks cannot be removed here and MarkStopping is never
    // undone.
    Health health{std::stop_token()};
    // Registering in row order is what fixes the expected order of errors: "z-optional" comes
    // before "a-required", although the results map sorts them the other way.
    for (const Registration& reg : c.checks) {
      ASSERT_TRUE(reg.optional
                      ? health.AddOptional(reg.name, reg.checker, hours(1))
                      : health.AddRequired(reg.name, reg.checker, hours(1)));
    }
    if (c.stopping) health.MarkStopping();
    // Waits for the real checks even while stopping; the "shutdown" error lacks the pending suffix
    // and so does not prolong the wait.
    const HealthChecker::Result r = ProbeSettled(health);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.HTTPResponseCode(), c.code);
    EXPECT_EQ(r.Checks, c.results);
    EXPECT_EQ(r.Errors, c.errors);
  }
}

TEST(HealthTest, RegistrationErrors) {
  const struct {
    std::string name;
    // Every row converts to nanoseconds without loss, so the expected text depends on the value,
    // not on the unit written: -90 seconds prints as "-1m30s".
    std::chrono::nanoseconds interval;
    std::string error;
  } cases[] = {
      {"", hours(1), "name has empty value"},
      {" \t\n", hours(1), "name has empty value"},
      {"db", std::chrono::nanoseconds(0), "invalid interval value: 0s"},
      {"db", std::chrono::seconds(-1), "invalid interval value: -1s"},
      {"db", std::chrono::seconds(-90), "invalid interval value: -1m30s"},
      {"db", -hours(2), "invalid interval value: -2h0m0s"},
      {"db", std::chrono::microseconds(-1500),
       "invalid interval value: -1.5ms"},
      {"db", std::chrono::nanoseconds(-2500),
       "invalid interval value: -2.5\u00b5s"},
      {"db", std::chrono::nanoseconds(-7), "invalid interval value: -7ns"},
  };
  Health health{std::stop_token()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Both entry points must refuse the same input with the same message.
    for (bool optional : {false, true}) {
      const Status s = optional
                           ? health.AddOptional(c.name, Passing(), c.interval)
                           : health.AddRequired(c.name, Passing(), c.interval);
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
  // Rejected checks are not registered.
  EXPECT_EQ(health.Probe().JSON(), R"({"status":"OK","health":{"errors":[]}})");
}

TEST(HealthTest, ChecksRerunEveryInterval) {
  Health health{std::stop_token()};
  std::atomic<int> runs = 0;
  ASSERT_TRUE(health.AddRequired(
      "flaky",
      [&](const CallContext&) -> Status {
        // Runs 1 and 2 fail (1 < 3, 2 < 3) and run 3 succeeds, so "OK" can appear only if the
        // check was run again after failing.
        return ++runs < 3 ? Fail("warming up") : Status();
      },
      milliseconds(1)));
  while (health.Probe().Status != "OK")
    std::this_thread::sleep_for(milliseconds(1));
  // At least 3 rather than exactly 3, because more runs may happen between the last probe and this
  // load.
  EXPECT_GE(runs.load(), 3);
}

TEST(HealthTest, EachRunIsLimitedToTheInterval) {
  Health health{std::stop_token()};
  // The checker never returns by itself, so only the 20 ms limit can end the run, and it must end
  // it with the deadline error.
  ASSERT_TRUE(health.AddRequired("slow", WaitForContext, milliseconds(20)));
  EXPECT_EQ(ProbeSettled(health).Errors,
            std::vector<std::string>{"slow: context deadline exceeded"});
}

TEST(HealthTest, StoppingTheRootCancelsRunningChecks) {
  std::stop_source root;
  Health health(root.get_token());
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;  // guarded by mu
  std::string seen;      // guarded by mu
  ASSERT_TRUE(health.AddRequired(
      "db",
      [&](const CallContext& ctx) -> Status {
        {
          // Holds the lock only for the flag. Keeping it during WaitForContext would stop the test
          // thread from waking and reaching request_stop().
          std::lock_guard lock(mu);
          entered = true;
        }
        cv.notify_all();
        Status s = WaitForContext(ctx);
        std::lock_guard lock(mu);
        seen = s.error().message();
        cv.notify_all();
        return s;
      },
      hours(1)));
  std::unique_lock lock(mu);
  // Makes sure the stop meets a run in progress, not one that has yet to start.
  cv.wait(lock, [&] { return entered; });
  // Stop callbacks run on this thread while `lock` is still held, and the checker needs that mutex
  // to finish, so they must not wait for the checker.
  root.request_stop();
  cv.wait(lock, [&] { return !seen.empty(); });
  // "canceled" tells the root's stop apart from the interval running out, which would report a
  // deadline.
  EXPECT_EQ(seen, "context canceled");
}

TEST(HealthTest, JSONEscapesNamesAndErrors) {
  HealthChecker::Result r;
  r.Status = "FAIL";
  r.Checks = {{"a\"b", false}, {"c", true}};
  // Holds a real quote and a real line break; the raw string expected below has them as
  // two-character escapes.
  r.Errors = {"a\"b: line\nbreak"};
  EXPECT_EQ(
      r.JSON(),
      R"({"status":"FAIL","health":{"a\"b":false,"c":true,"errors":["a\"b: line\nbreak"]}})");
}

}  // namespace
}  // namespace cryptoengine::observability
