// The operators' HTTP listener: liveness, readiness and metrics.
//
//   /api/v1/health  200 with an empty body while the process serves HTTP
//   /api/v1/ready   the health probe: its HTTP code and its JSON form + "\n"
//   /metrics        the metrics registry in the Prometheus text format
// GET and HEAD are served on these paths, other methods answer 405; every
// other path answers 404; request bodies are limited as http_limits.h says.
// Requests get 30 seconds to arrive. Scrapes of /metrics are themselves
// counted in promhttp_metric_handler_requests_total{code}.
#ifndef CRYPTO_ENGINE_OBSERVABILITY_MONITORING_SERVER_H_
#define CRYPTO_ENGINE_OBSERVABILITY_MONITORING_SERVER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/error.h"
#include "observability/health.h"
#include "observability/metrics.h"

namespace httplib {
class Server;
}

namespace cryptoengine::observability {

class MonitoringServer {
 public:
  // `address` is "host:port" (trimmed of white space; port 0 picks a free
  // one). Fails with "invalid config: empty host" when it is empty.
  // `health` and `metrics` must outlive the server.
  static Result<std::unique_ptr<MonitoringServer>> New(
      std::string address, const HealthChecker& health,
      MetricsRegistry& metrics);

  // REQUIRES: Start has returned (the caller joined its thread).
  ~MonitoringServer();
  MonitoringServer(const MonitoringServer&) = delete;
  MonitoringServer& operator=(const MonitoringServer&) = delete;

  // Binds the address and serves until Close; blocks, so callers run it on a
  // thread of their own. Once bound, and before serving, `listening` hears
  // the address actually bound ("0.0.0.0:8081"; the port chosen when the
  // configured one is 0). Success after a regular Close (or when Close came
  // first); "failed to start monitoring server: <cause>" when the address
  // cannot be listened on.
  Status Start(const std::function<void(const std::string& address)>&
                   listening = {});

  // Stops accepting connections and waits for running requests to end, for
  // at most min(limit, 10 s); "failed to shutdown server: context deadline
  // exceeded" when that wait is cut short. Safe from any thread, repeatable.
  Status Close(std::chrono::milliseconds limit);

  // The port Start bound, 0 until then.
  int port() const { return port_.load(); }

 private:
  MonitoringServer(std::string address, const HealthChecker& health,
                   MetricsRegistry& metrics);

  const std::string address_;
  const HealthChecker& health_;
  MetricsRegistry& metrics_;
  Counter& scrapes_ok_;
  std::unique_ptr<httplib::Server> http_;
  std::atomic<int> port_{0};

  std::mutex mu_;
  std::condition_variable start_ended_;
  bool closed_ = false;          // guarded by mu_
  bool serving_ = false;         // Start is running; guarded by mu_
  bool stop_requested_ = false;  // http_->stop() was called; guarded by mu_
};

}  // namespace cryptoengine::observability

#endif  // CRYPTO_ENGINE_OBSERVABILITY_MONITORING_SERVER_H_
