// Health checks behind the readiness probe.
//
// Each registered check runs on a thread of its own, every `interval` and with
// `interval` as its time limit, until the registry's root stop token is
// stopped or the registry is destroyed. Probe() reports the latest outcome of
// every check: a failing required check makes the status "FAIL" (HTTP 504), a
// failing optional one "WARN" (HTTP 200). A check whose first run has not
// finished counts as failing with "no checks completed".
//
// Once the process starts shutting down (MarkStopping), the probe also
// reports the check "shutdown" as failing with "service is stopping", status
// "FAIL" and HTTP 503, so load balancers stop sending calls while running
// ones finish.
//
// Thread-safe.
#ifndef CRYPTO_ENGINE_OBSERVABILITY_HEALTH_H_
#define CRYPTO_ENGINE_OBSERVABILITY_HEALTH_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "common/call_context.h"
#include "common/error.h"

namespace cryptoengine::observability {

// Anything that can answer the readiness probe.
class HealthChecker {
 public:
  // The outcome of one probe.
  struct Result {
    std::string Status;                  // "OK", "WARN" or "FAIL"
    std::map<std::string, bool> Checks;  // name -> latest run succeeded
    std::vector<std::string> Errors;     // "name: error", in registration order
    bool Stopping = false;               // the process is shutting down

    // 503 while stopping, else 200 for "OK" and "WARN", otherwise 504.
    int HTTPResponseCode() const;

    // {"status":"OK","health":{"name":true,...,"errors":[...]}}: the checks
    // and the errors list share the "health" object.
    std::string JSON() const;
  };

  virtual ~HealthChecker() = default;
  virtual Result Probe() const = 0;
};

class Health final : public HealthChecker {
 public:
  // One check: success, or the reason it failed.
  using Checker = std::function<Status(const CallContext&)>;

  // Checks run until `root` is stopped.
  explicit Health(std::stop_token root);
  // Stops every check and waits for its thread to end.
  ~Health() override;
  Health(const Health&) = delete;
  Health& operator=(const Health&) = delete;

  // Register a check and start running it at once. Failures: "name has empty
  // value" when the trimmed name is empty; "invalid interval value: <interval>"
  // when `interval` is zero or negative.
  Status AddRequired(std::string name, Checker checker,
                     std::chrono::nanoseconds interval);
  Status AddOptional(std::string name, Checker checker,
                     std::chrono::nanoseconds interval);

  Result Probe() const override;

  // From now on every probe fails with the "shutdown" check; never undone.
  void MarkStopping() { stopping_.store(true); }

 private:
  struct Check;

  Status Add(std::string name, Checker checker,
             std::chrono::nanoseconds interval, bool optional);

  std::stop_source stop_;  // stopped by `root` or by the destructor
  std::stop_callback<std::function<void()>> on_root_stop_;
  mutable std::shared_mutex mu_;
  std::vector<std::unique_ptr<Check>> checks_;  // guarded by mu_
  std::atomic<bool> stopping_{false};
};

}  // namespace cryptoengine::observability

#endif  // CRYPTO_ENGINE_OBSERVABILITY_HEALTH_H_
