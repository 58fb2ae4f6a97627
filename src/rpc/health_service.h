// gRPC health checking (grpc.health.v1.Health) on the callback API, with
// the statuses the server sets.
//
// - Check: the named service's status; NOT_FOUND "service name unknown" for
//   a name never set.
// - Watch: the status now (SERVICE_UNKNOWN for a name never set), then each
//   change, the latest one when several come while a send is on its way,
//   until the caller goes away or the server stops. A watch is a reactor:
//   open and idle it holds memory, never a thread. At most `max_watches`
//   are open at once; one more ends at once with RESOURCE_EXHAUSTED "too
//   many concurrent health watches (limit <n>)".
// Thread-safe.
#ifndef CRYPTO_ENGINE_RPC_HEALTH_SERVICE_H_
#define CRYPTO_ENGINE_RPC_HEALTH_SERVICE_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "proto/grpc/health/v1/health.grpc.pb.h"
#include "rpc/concurrency_limit.h"

namespace cryptoengine::rpc {

namespace health = ::grpc::health::v1;

class HealthService final : public health::Health::CallbackService {
 public:
  explicit HealthService(uint32_t max_watches) : watches_(max_watches) {}

  // Sets the status of `service` ("" names the whole server) and tells its
  // watches.
  void SetServing(const std::string& service, bool serving);

  grpc::ServerUnaryReactor* Check(grpc::CallbackServerContext* context,
                                  const health::HealthCheckRequest* request,
                                  health::HealthCheckResponse* response) override;
  grpc::ServerWriteReactor<health::HealthCheckResponse>* Watch(
      grpc::CallbackServerContext* context,
      const health::HealthCheckRequest* request) override;

 private:
  class Watcher;
  using Status = health::HealthCheckResponse::ServingStatus;

  // The status of `service`, SERVICE_UNKNOWN when never set. REQUIRES: mu_.
  Status StatusLocked(const std::string& service) const;
  void Forget(Watcher* watcher);

  std::mutex mu_;
  std::map<std::string, Status> statuses_;  // guarded by mu_
  std::set<Watcher*> watchers_;             // guarded by mu_
  ConcurrencyLimit watches_;
};

}  // namespace cryptoengine::rpc

#endif  // CRYPTO_ENGINE_RPC_HEALTH_SERVICE_H_
