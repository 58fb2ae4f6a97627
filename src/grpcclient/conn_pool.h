// A fixed set of client connections to one gRPC service, used in turn.
//
// New makes exactly Connections.MinOpenConns connections; none dials until
// its first call, and each reconnects by itself after failures. Calls pick a
// connection with one atomic increment (the first pick takes position 1,
// then the rotation continues in order), so any number of threads may call
// Get at once. A generated stub runs over the picked connection's channel
// unchanged: make one per call, `Stub stub(pool.Get().Channel(ctx))`.
//
// Every connection balances its calls round-robin over all addresses of the
// target. An address literal ("passthrough:///" target) is dialled directly.
// A host name ("vorn-dns:///" target) is resolved through the system
// resolver, at once and then every refresh interval, by one DNSResolver per
// pool; when the addresses change, every connection swaps in a channel over
// exactly those addresses ("ipv4:a:p,b:p" / "ipv6:[x]:p,..."), while calls
// in flight finish on the old one. Any other target with "://" is handed to
// gRPC unchanged.
#ifndef CRYPTO_ENGINE_GRPCCLIENT_CONN_POOL_H_
#define CRYPTO_ENGINE_GRPCCLIENT_CONN_POOL_H_

#include <grpcpp/channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/client_interceptor.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/call_context.h"
#include "common/error.h"
#include "config/config.h"
#include "grpcclient/resolver.h"
#include "observability/logger.h"

namespace cryptoengine::grpcclient {

using InterceptorFactories = std::vector<
    std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>>;

// The caller's additions to every connection.
struct DialOptions {
  // Makes one connection's interceptors (each channel owns its own); they
  // run on every call in the order given. May be empty.
  std::function<InterceptorFactories()> interceptors;
};

// How host names are resolved; tests shorten the interval and answer the
// lookups themselves.
struct ResolverOptions {
  std::chrono::milliseconds refresh_interval = std::chrono::seconds(10);
  LookupFunc lookup = SystemLookup;
};

// One connection of the pool: the channel over its current addresses.
class Connection {
 public:
  // The channel to call on. While the name has never resolved there is
  // none: waits for one until `ctx` is done, then gives nullptr.
  std::shared_ptr<grpc::Channel> Channel(const CallContext& ctx) const;

  const std::string& target() const { return target_; }

 private:
  friend class ConnPool;
  using Dial =
      std::function<std::shared_ptr<grpc::Channel>(const std::string& target)>;
  Connection(std::string target, Dial dial)
      : target_(std::move(target)), dial_(std::move(dial)) {}

  // Replaces the channel by one over `addrs`; none when `addrs` is empty.
  void SetAddresses(const std::vector<std::string>& addrs);

  const std::string target_;
  const Dial dial_;
  mutable std::mutex mu_;
  mutable std::condition_variable_any ready_;
  std::shared_ptr<grpc::Channel> channel_;
};

class ConnPool {
 public:
  // Failures: "invalid minimal connection number <n>, must be positive",
  // "no hosts specified", "too many hosts, only one allowed", "empty host",
  // "building transport credentials: <cause>",
  // "parsing max receive message size: <cause>".
  static Result<std::unique_ptr<ConnPool>> New(
      const observability::SugaredLogger& logger, DialOptions dial,
      const config::GRPCClientConfig& config, ResolverOptions resolver = {});

  // Stops name refreshing; calls in flight keep their channels.
  ~ConnPool();

  // The connection whose turn it is.
  const Connection& Get() const;

  size_t size() const { return conns_.size(); }
  const std::string& target() const { return target_; }

 private:
  explicit ConnPool(std::string target) : target_(std::move(target)) {}

  const std::string target_;
  std::vector<std::unique_ptr<Connection>> conns_;
  mutable std::atomic<uint64_t> idx_{0};
  std::unique_ptr<DNSResolver> resolver_;  // host names only
};

}  // namespace cryptoengine::grpcclient

#endif  // CRYPTO_ENGINE_GRPCCLIENT_CONN_POOL_H_
