/*
 * Exercises a real MonitoringServer over loopback HTTP: routes, status codes, body limit, metrics
 * text, address errors and shutdown. RunningServer starts it on another thread, waits for the port
 * and, when destroyed, expects both Close and Start to succeed, so tests using it also check a
 * regular shutdown. WaitForContext and BlockingChecker stand for work that does not finish by
 * itself, one as a health check without a result, the other as a request held in flight. Tests
 * about failing addresses or the order of Start and Close call the server directly.
 */
#include "observability/monitoring_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "observability/health.h"
#include "observability/http_limits.h"
#include "observability/metrics.h"
#include "observability/metrics_test_util.h"

namespace cryptoengine::observability {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using ::testing::HasSubstr;

// A MonitoringServer on a free loopback port, serving on a thread of its own.
class RunningServer {
 public:
  RunningServer(const HealthChecker& health, MetricsRegistry& metrics,
                std::string address = "127.0.0.1:0") {
    Result<std::unique_ptr<MonitoringServer>> server =
        MonitoringServer::New(std::move(address), health, metrics);
    EXPECT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    // Start blocks until Close, so it needs a real thread: a deferred task would not run until
    // get(), and the loop below would never end.
    started_ =
        std::async(std::launch::async, [this] { return server_->Start(); });
    // A non-zero port means Start has bound. If Start fails the port stays 0, and the ready future
    // ends the loop instead. The 1 ms wait also paces the polling.
    while (server_->port() == 0 &&
           started_.wait_for(milliseconds(1)) != std::future_status::ready) {
    }
  }
  ~RunningServer() {
    // A test that took the result through started().get() leaves the future invalid, and it must
    // not be read twice. Otherwise Close has to come before get(), which blocks until Start
    // returns.
    if (started_.valid()) {
      EXPECT_TRUE(server_->Close(std::chrono::seconds(5)));
      EXPECT_TRUE(started_.get());
    }
  }

  MonitoringServer& server() { return *server_; }
  std::future<Status>& started() { return started_; }
  // Reads the port at the time of the call and makes a new client; a test keeps the client in a
  // variable to send several requests through it.
  httplib::Client Client() {
    return httplib::Client("127.0.0.1", server_->port());
  }

 private:
  // Declared before started_, so it is destroyed after it: the future of an async task waits for
  // its thread, which still uses the server.
  std::unique_ptr<MonitoringServer> server_;
  std::future<Status> started_;
};

// A health check that ends only when its context does, so that no result exists while a test looks
// at the probe.
Status WaitForContext(const CallContext& ctx) {
  while (!ctx.Done()) std::this_thread::sleep_for(milliseconds(1));
  return ctx.Err();
}

TEST(MonitoringServerTest, ReadyWithNoChecks) {
  // A default stop_token never reports a stop. The braces also keep this line from being parsed as
  // a function declaration.
  Health health{std::stop_token()};
  MetricsRegistry metrics;
  RunningServer running(health, metrics);
  httplib::Result res = running.Client().Get("/api/v1/ready");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "{\"status\":\"OK\",\"health\":{\"errors\":[]}}\n");
}

TEST(MonitoringServerTest, LivenessAnswersWhileNotReady) {
  Health health{std::stop_token()};
  ASSERT_TRUE(health.AddRequired("db", WaitForContext, hours(1)));
  MetricsRegistry metrics;
  RunningServer running(health, metrics);
  httplib::Client client = running.Client();

  httplib::Result ready = client.Get("/api/v1/ready");
  ASSERT_TRUE(ready);
  // The handler passes on the probe's own code, here for a required check that has not completed
  // once.
  EXPECT_EQ(ready->status, 504);
  EXPECT_EQ(ready->body,
            "{\"status\":\"FAIL\",\"health\":{\"db\":false,"
            "\"errors\":[\"db: no checks completed\"]}}\n");

  httplib::Result live = client.Get("/api/v1/health");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->status, 200);
  EXPECT_EQ(live->body, "");
}

TEST(MonitoringServerTest, RoutesTakeGetAndHeadAndOtherPathsAre404) {
  Health health{std::stop_token()};
  MetricsRegistry metrics;
  RunningServer running(health, metrics);
  httplib::Client client = running.Client();
  for (const char* method :
       {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "TRACE"}) {
    // Comparing with std::string compares the text; two const char* would compare addresses.
    const bool served =
        method == std::string("GET") || method == std::string("HEAD");
    for (const char* path : {"/api/v1/health", "/api/v1/ready", "/metrics"}) {
      SCOPED_TRACE(std::string(method) + " " + path);
      // A hand-built request lets one loop send every method, including those without a call of
      // their own on the client.
      httplib::Request req;
      req.method = method;
      req.path = path;
      httplib::Result res = client.send(req);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, served ? 200 : 405);
      // get_header_value gives "" for a header that is absent, so served requests are expected to
      // carry no Allow.
      EXPECT_EQ(res->get_header_value("Allow"), served ? "" : "GET, HEAD");
    }
    // Near misses of the real paths: a trailing slash, an extra letter, a prefix and a longer
    // path. Paths must match whole, and an unknown one answers 404 whatever the method, never 405.
    for (const char* path : {"/", "/api/v1/health/", "/api/v1/healthz",
                             "/api/v1", "/metrics/x", "/debug/pprof/"}) {
      SCOPED_TRACE(std::string(method) + " " + path);
      httplib::Request req;
      req.method = method;
      req.path = path;
      httplib::Result res = client.send(req);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 404);
    }
  }
}

TEST(MonitoringServerTest, RequestBodiesAreLimited) {
  Health health{std::stop_token()};
  MetricsRegistry metrics;
  RunningServer running(health, metrics);
  httplib::Client client = running.Client();
  struct Case {
    size_t body;
    int status;
  };
  // Both sides of the boundary: a body of exactly kMaxRequestBody bytes still passes, one byte
  // more is refused.
  for (const Case& c : {Case{0, 200}, Case{kMaxRequestBody, 200},
                        Case{kMaxRequestBody + 1, 413}}) {
    SCOPED_TRACE(c.body);
    httplib::Request req;
    req.method = "GET";
    req.path = "/api/v1/health";
    req.body.assign(c.body, 'x');
    // Stated explicitly so that the empty body announces its length as well.
    req.set_header("Content-Length", std::to_string(c.body));
    httplib::Result res = client.send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
  }
}

TEST(MonitoringServerTest, MetricsCountsItsOwnScrapes) {
  Health health{std::stop_token()};
  MetricsRegistry metrics;
  // Registered by the test and never incremented: the page must show the whole registry, including
  // series still at 0.
  metrics.Counter("grpc_server_started_total", "Started.", {"grpc_method"})
      .WithLabels({"Ping"});
  RunningServer running(health, metrics);
  httplib::Client client = running.Client();

  httplib::Result first = client.Get("/metrics");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->get_header_value("Content-Type"),
            "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_THAT(first->body,
              HasSubstr("grpc_server_started_total{grpc_method=\"Ping\"} 0\n"));
  // Codes 500 and 503 appear although no scrape ended with them, and code 200 still reads 0
  // because the running scrape is counted after its text is built.
  EXPECT_THAT(
      first->body,
      HasSubstr("# HELP promhttp_metric_handler_requests_total "
                "Total number of scrapes by HTTP status code.\n"
                "# TYPE promhttp_metric_handler_requests_total counter\n"
                "promhttp_metric_handler_requests_total{code=\"200\"} 0\n"
                "promhttp_metric_handler_requests_total{code=\"500\"} 0\n"
                "promhttp_metric_handler_requests_total{code=\"503\"} 0\n"));

  httplib::Result second = client.Get("/metrics");
  ASSERT_TRUE(second);
  EXPECT_THAT(
      second->body,
      HasSubstr("promhttp_metric_handler_requests_total{code=\"200\"} 1\n"));
  // Without promtool on the machine this check is skipped and the test can still pass.
  if (HavePromtool()) {
    EXPECT_EQ(PromtoolProblems(second->body), "") << second->body;
  }
}

TEST(MonitoringServerTest, AddressErrors) {
  Health health{std::stop_token()};
  MetricsRegistry metrics;
  // The second address is white space only, which trimming turns into the first case.
  for (const char* address : {"", " \t\n"}) {
    Result<std::unique_ptr<MonitoringServer>> server =
        MonitoringServer::New(address, health, metrics);
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().message(), "invalid config: empty host");
  }

  // Surrounding white space is not part of the address.
  RunningServer trimmed(health, metrics, " 127.0.0.1:0\n");
  ASSERT_NE(trimmed.server().port(), 0);

  // The first server still holds this port, so the second Start must fail. It can therefore run on
  // the test's own thread, where a successful Start would block.
  const std::string taken =
      "127.0.0.1:" + std::to_string(trimmed.server().port());
  Result<std::unique_ptr<MonitoringServer>> second =
      MonitoringServer::New(taken, health, metrics);
  ASSERT_TRUE(second);
  const Status start = (*second)->Start();
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().message(),
            "failed to start monitoring server: listen tcp " + taken +
                ": bind: address already in use");

  Result<std::unique_ptr<MonitoringServer>> no_port =
      MonitoringServer::New("localhost", health, metrics);
  // New looks only for an empty address; a missing port comes to light when Start splits it.
  ASSERT_TRUE(no_port);
  const Status no_port_start = (*no_port)->Start();
  ASSERT_FALSE(no_port_start);
  EXPECT_EQ(no_port_start.error().message(),
            "failed to start monitoring server: listen tcp localhost: address "
            "localhost: missing port in address");
}

TEST(MonitoringServerTest, CloseBeforeStartMakesStartReturn) {
  Health health{std::stop_token()};
  MetricsRegistry metrics;
  Result<std::unique_ptr<MonitoringServer>> server =
      MonitoringServer::New("127.0.0.1:0", health, metrics);
  ASSERT_TRUE(server);
  // No Start is running, so Close only records that the server is closed. The Start after it must
  // return success without serving; if it served, this test would hang.
  EXPECT_TRUE((*server)->Close(std::chrono::seconds(5)));
  EXPECT_TRUE((*server)->Start());
}

TEST(MonitoringServerTest, CloseRacingStartEndsIt) {
  Health health{std::stop_token()};
  MetricsRegistry metrics;
  // Repeated so that Close can meet Start at different points: before it begins, between binding
  // and accepting, or while it serves. A lost stop would show as a failed Close.
  for (int i = 0; i < 20; ++i) {
    Result<std::unique_ptr<MonitoringServer>> server =
        MonitoringServer::New("127.0.0.1:0", health, metrics);
    ASSERT_TRUE(server);
    std::future<Status> started =
        std::async(std::launch::async, [&] { return (*server)->Start(); });
    EXPECT_TRUE((*server)->Close(std::chrono::seconds(5)));
    EXPECT_TRUE(started.get());
  }
}

// A probe that blocks until released, to hold a request in flight.
class BlockingChecker : public HealthChecker {
 public:
  // Announces its entry before it waits, so WaitEntered returns only once the request is inside
  // the handler. After Release the flag stays set and later probes pass straight through.
  Result Probe() const override {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
    return Result{"OK", {}, {}};
  }
  void WaitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  // Mutable because Probe is const. Both directions share one condition variable, hence notify_all
  // and a separate flag for each.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable bool entered_ = false;
  bool released_ = false;
};

TEST(MonitoringServerTest, CloseWaitsForRunningRequestsUpToItsLimit) {
  BlockingChecker health;
  MetricsRegistry metrics;
  RunningServer running(health, metrics);
  // Get blocks until the answer arrives, so the request needs its own thread.
  std::future<httplib::Result> request = std::async(std::launch::async, [&] {
    return running.Client().Get("/api/v1/ready");
  });
  // Without this, Close could run before the request arrived and succeed with nothing to wait for.
  health.WaitEntered();

  // The probe is still held, so 20 ms pass without Start ending. The stop has been requested all
  // the same.
  const Status cut_short = running.server().Close(milliseconds(20));
  ASSERT_FALSE(cut_short);
  EXPECT_EQ(cut_short.error().message(),
            "failed to shutdown server: context deadline exceeded");

  // Must come before request.get(), which would otherwise wait for ever. The held request still
  // gets its full answer after the failed Close.
  health.Release();
  httplib::Result res = request.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The second Close does not stop the server again; it only waits for Start to end.
  EXPECT_TRUE(running.server().Close(std::chrono::seconds(5)));
  EXPECT_TRUE(running.started().get());
}

}  // namespace
}  // namespace cryptoengine::observability
