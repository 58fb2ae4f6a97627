// The gRPC server that carries the service contract: transport limits,
// keep-alive, call handling (see CallRunner), the listener and the serving
// threads. Plaintext HTTP/2; no other service is registered.
#ifndef CRYPTO_ENGINE_RPC_GRPC_SERVER_H_
#define CRYPTO_ENGINE_RPC_GRPC_SERVER_H_

#include <grpcpp/server.h>

#include <memory>
#include <string>

#include "common/error.h"
#include "config/config.h"
#include "observability/logger.h"
#include "observability/metrics.h"
#include "rpc/call_metrics.h"
#include "rpc/server.h"

namespace cryptoengine::rpc {

class GrpcServer {
 public:
  // Parses the size limit, builds the server (its call counters appear in
  // `metrics` at zero for every method), listens on "Host:Port" and starts
  // serving. `service` must outlive the server. Failures: "parsing
  // MaxReceiveMessageSize: <cause>", "listening: <cause>".
  static Result<std::unique_ptr<GrpcServer>> Start(
      const config::GRPCListenConfig& listen,
      const observability::SugaredLogger& logger,
      observability::MetricsRegistry& metrics,
      const service::CryptoService& service);

  ~GrpcServer();

  // The port the server listens on (the chosen one when Port was 0).
  int port() const { return port_; }

  // Stops accepting calls and waits, without a time limit, until every
  // running call and stream has ended.
  void GracefulStop();

 private:
  GrpcServer(const observability::SugaredLogger& logger,
             observability::MetricsRegistry& metrics,
             const service::CryptoService& service,
             std::chrono::nanoseconds request_time_limit);

  ServerMetrics metrics_;
  Server handlers_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace cryptoengine::rpc

#endif  // CRYPTO_ENGINE_RPC_GRPC_SERVER_H_
