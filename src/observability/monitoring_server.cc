/*
 * Runs one httplib server for liveness, readiness and metrics, driven by two calls from different
 * threads. New trims the address and refuses an empty one, and the constructor wires a shared
 * handler to the routes before anything is bound. Start splits and checks the address, binds,
 * publishes the port and then blocks in the accept loop. Close asks that loop to stop and waits
 * for Start to leave. The two meet through flags guarded by mu_ and through start_ended_, so Close
 * may come before, during or after Start.
 */
#include "observability/monitoring_server.h"

#include <fmt/format.h>
#include <httplib.h>

#include <charconv>
#include <cstdint>
#include <string_view>
#include <utility>

#include "common/listen_check.h"
#include "observability/http_limits.h"

namespace cryptoengine::observability {
namespace {

constexpr std::chrono::seconds kReadTimeout(30);
constexpr std::chrono::seconds kMaxShutdown(10);
// An idle kept-alive connection holds a worker until this passes, also during
// shutdown, so it stays well inside the shutdown limit.
constexpr time_t kKeepAliveSeconds = 1;
constexpr char kMetricsContentType[] =
    "text/plain; version=0.0.4; charset=utf-8";

constexpr HttpRoute kRoutes[] = {
    {"/api/v1/health"}, {"/api/v1/ready"}, {"/metrics"}};

std::string Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return "";
  return std::string(s.substr(begin, s.find_last_not_of(kSpace) - begin + 1));
}

struct HostPort {
  std::string host;  // brackets of an IPv6 literal removed; empty: any
  uint64_t port = 0;
};

// "host:port", ":port" or "[::1]:port"; an empty port means any free one.
Result<HostPort> SplitAddress(const std::string& address) {
  // The last colon splits, so those inside an IPv6 literal stay with the host: in "[::1]:8081" it
  // is at index 5, leaving "[::1]", which then loses its brackets.
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    return Fail(fmt::format(
        "listen tcp {0}: address {0}: missing port in address", address));
  }
  HostPort hp;
  hp.host = address.substr(0, colon);
  if (hp.host.size() >= 2 && hp.host.front() == '[' && hp.host.back() == ']') {
    hp.host = hp.host.substr(1, hp.host.size() - 2);
  }
  const std::string_view port = std::string_view(address).substr(colon + 1);
  if (!port.empty()) {
    // from_chars stops at the first character that is not a digit, so "80x" ends early and is
    // refused, as is a number too large for 64 bits.
    const auto [end, ec] =
        std::from_chars(port.data(), port.data() + port.size(), hp.port);
    if (ec != std::errc() || end != port.data() + port.size()) {
      return Fail(fmt::format("listen tcp {}: invalid port", address));
    }
  }
  return hp;
}

}  // namespace

Result<std::unique_ptr<MonitoringServer>> MonitoringServer::New(
    std::string address, const HealthChecker& health,
    MetricsRegistry& metrics) {
  address = Trim(address);
  if (address.empty()) return Fail("invalid config: empty host");
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<MonitoringServer>(
      new MonitoringServer(std::move(address), health, metrics));
}

MonitoringServer::MonitoringServer(std::string address,
                                   const HealthChecker& health,
                                   MetricsRegistry& metrics)
    : address_(std::move(address)),
      health_(health),
      metrics_(metrics),
      scrapes_ok_([&metrics]() -> Counter& {
        // Looked up once here, so that the handler can count a scrape without searching by label.
        CounterFamily& scrapes = metrics.Counter(
            "promhttp_metric_handler_requests_total",
            "Total number of scrapes by HTTP status code.", {"code"});
        // Scrapes never fail here, but the family lists every code a
        // scraper may look for.
        scrapes.WithLabels({"500"});
        scrapes.WithLabels({"503"});
        return scrapes.WithLabels({"200"});
      }()),
      http_(NewLimitedServer(kRoutes)) {
  // Only the paths in kRoutes reach this handler, so the last branch is /metrics. A path added to
  // kRoutes needs a branch of its own, or it would answer with metrics.
  auto serve = [this](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/api/v1/health") {
      res.status = 200;
    } else if (req.path == "/api/v1/ready") {
      const HealthChecker::Result result = health_.Probe();
      res.status = result.HTTPResponseCode();
      res.set_content(result.JSON() + "\n", "application/json");
    } else {
      // The text is rendered before the count goes up, so a scrape reports only those before it:
      // the first shows 0, the second 1.
      res.set_content(metrics_.Expose(), kMetricsContentType);
      scrapes_ok_.Inc();
    }
  };
  for (const HttpRoute& route : kRoutes) {
    http_->Get(std::string(route.path), serve);  // also answers HEAD
  }
  http_->set_read_timeout(kReadTimeout);
  http_->set_keep_alive_timeout(kKeepAliveSeconds);
}

// Once Start has returned, serving_ is false and this Close has nothing to wait for.
MonitoringServer::~MonitoringServer() { Close(kMaxShutdown); }

Status MonitoringServer::Start(
    const std::function<void(const std::string& address)>& listening) {
  {
    std::lock_guard lock(mu_);
    // Checked and followed by serving_ under one lock: either Start sees the earlier Close here,
    // or Close sees that Start is running.
    if (closed_) return {};
    serving_ = true;
  }
  // The lambda gathers every early return, so that serving_ is cleared and Close is woken after a
  // failure too.
  Status served = [this, &listening]() -> Status {
    Result<HostPort> hp = SplitAddress(address_);
    if (!hp) return Fail(hp.error());
    // Its error is passed on with its reason, while a failed bind below can only say "cannot
    // bind".
    if (Status s = CheckCanListen(hp->host, hp->port); !s) return s;
    const std::string host = hp->host.empty() ? "0.0.0.0" : hp->host;
    const int port =
        hp->port == 0 ? http_->bind_to_any_port(host)
                      : (http_->bind_to_port(host, static_cast<int>(hp->port))
                             ? static_cast<int>(hp->port)
                             : -1);
    if (port < 0)
      return Fail(fmt::format("listen tcp {}: cannot bind", address_));
    port_.store(port);
    if (listening) {
      // A colon in the host marks an IPv6 literal, which gets its brackets back: "::1" and 8081
      // become "[::1]:8081".
      const bool v6 = host.find(':') != std::string::npos;
      listening(v6 ? fmt::format("[{}]:{}", host, port)
                   : fmt::format("{}:{}", host, port));
    }
    if (!http_->listen_after_bind()) {
      return Fail(fmt::format("accept tcp {}: listener failed", address_));
    }
    return {};
  }();
  {
    std::lock_guard lock(mu_);
    serving_ = false;
  }
  start_ended_.notify_all();
  if (!served) return Wrap("failed to start monitoring server", served.error());
  return {};
}

Status MonitoringServer::Close(std::chrono::milliseconds limit) {
  // One deadline covers both waits below; a limit of 60 s is cut to 10 s.
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::min<std::chrono::milliseconds>(limit, kMaxShutdown);
  std::unique_lock lock(mu_);
  // Never reset, so a closed server cannot be started again.
  closed_ = true;
  // Start may still be between binding and accepting, where the server does
  // not yet take a stop; look again shortly until it does or Start ends.
  while (serving_ && !stop_requested_) {
    if (http_->is_running()) {
      http_->stop();
      stop_requested_ = true;
    } else if (std::chrono::steady_clock::now() >= deadline) {
      break;
    } else {
      // Waiting releases mu_, which Start needs in order to clear serving_.
      start_ended_.wait_for(lock, std::chrono::milliseconds(1));
    }
  }
  // Returns at once if Start never ran or has already ended.
  if (!start_ended_.wait_until(lock, deadline, [this] { return !serving_; })) {
    return Fail("failed to shutdown server: context deadline exceeded");
  }
  return {};
}

}  // namespace cryptoengine::observability
