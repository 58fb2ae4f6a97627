// The gRPC server that carries the service contract: transport limits,
// keep-alive, call handling (see CallRunner), the listener and the serving
// threads. Plaintext HTTP/2, or TLS when Listen.grpc.tls.isEnabled (see
// ServerCredentials).
//
// Beside the contract the port serves grpc.health.v1.Health (see
// HealthService, at most kMaxHealthWatches watches) and server reflection
// for operators' tools. Health answers SERVING for "" and for the
// contract's service from the end of Start, and NOT_SERVING from the first
// moment of GracefulStop. These calls bypass CallRunner: they are not logged,
// counted, traced or time-limited, and the contract's counters list only its
// own methods. A health watch or reflection stream still open when the last
// call of the contract ends during GracefulStop is cancelled.
//
// Unary calls of the contract hold no thread while they wait: they queue for
// Listen.grpc.Workers workers (one per usable CPU when 0) in a queue bounded
// by MaxQueuedCalls (16384 when 0) and MaxQueuedBytes (256MB when empty or
// 0); see CallQueue. Inspections, which mostly wait on the DLP adapter,
// have a queue of their own with kInspectionWorkers workers and the same
// bounds. File streams are bounded: at most MaxConcurrentFileStreams run at
// once (64 when 0); each message of a stream is handled on the workers, and
// a stream waiting on its client holds no thread. Reflection (see
// ReflectionService) and health streams hold no thread either.
//
// With rules under Listen.grpc.tls.authorization, each call of the contract
// is checked against them as it begins (see CallerAuthorization); health
// and reflection stay open to every client the TLS layer admits.
#ifndef CRYPTO_ENGINE_RPC_GRPC_SERVER_H_
#define CRYPTO_ENGINE_RPC_GRPC_SERVER_H_

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "config/config.h"
#include "observability/logger.h"
#include "observability/metrics.h"
#include "observability/tracer.h"
#include "rpc/call_admission.h"
#include "rpc/call_metrics.h"
#include "rpc/call_queue.h"
#include "rpc/caller_authorization.h"
#include "rpc/concurrency_limit.h"
#include "rpc/health_service.h"
#include "rpc/reflection_service.h"
#include "rpc/server.h"

namespace cryptoengine::rpc {

// The transport settings of the contract's server: concurrent-stream limit,
// receive limit, a fixed receive window per stream, and keep-alive; and,
// for synchronous services (the benchmarks' floors: the contract's server
// has none), a thread pool bounded for `max_file_streams` streams plus the
// other calls. Also turns off Abseil's mutex deadlock detection for the
// whole process (see the .cc). Benchmarks give their floors the same.
void ApplyServerSettings(grpc::ServerBuilder& builder,
                         const config::GRPCListenConfig& listen,
                         int max_receive_message_size,
                         uint32_t max_file_streams);

class GrpcServer {
 public:
  static constexpr uint32_t kDefaultMaxConcurrentFileStreams = 64;
  static constexpr uint32_t kDefaultMaxQueuedCalls = 16384;
  static constexpr int64_t kDefaultMaxQueuedBytes = int64_t{256} << 20;
  // Unary calls run at once on the gRPC thread that received them, when a
  // worker's place is free and nothing waits (see CallQueue::RunOrSubmit).
  // gRPC runs its callbacks on a couple of threads that also poll for new
  // calls; with one, the other stays free for that whatever a call costs.
  static constexpr uint32_t kMaxInlineCalls = 1;
  // Workers of the inspections, which mostly wait on the DLP adapter.
  static constexpr uint32_t kInspectionWorkers = 64;
  // Reflection streams open at once; each costs memory only.
  static constexpr uint32_t kMaxReflectionStreams = 100;
  // Health watches open at once; each costs memory only (a load balancer
  // or a client channel with health checking keeps one per connection).
  static constexpr uint32_t kMaxHealthWatches = 1000;
  // Threads of a synchronous server beside its file streams: refusals of
  // streams over the cap and the pollers that wait for new calls.
  static constexpr int kThreadsBesideFileStreams = 128;
  // The drain's wait for clients to stop sending calls (see GracefulStop).
  static constexpr std::chrono::milliseconds kQuietTime{50};
  static constexpr std::chrono::milliseconds kQuietLimit{1000};

  // Parses the size limits, builds the server (its call counters appear in
  // `metrics` at zero for every method), starts the call workers, listens
  // on "Host:Port" and starts serving. `service` and `tracer` must outlive
  // the server; with a tracer (null: tracing off) every call gets its server
  // span. Failures: "parsing MaxReceiveMessageSize: <cause>", "parsing
  // MaxQueuedBytes: <cause>", the TLS failures of ServerCredentials, the
  // rule failures of CallerAuthorization, "listening: <cause>".
  static Result<std::unique_ptr<GrpcServer>> Start(
      const config::GRPCListenConfig& listen,
      const observability::SugaredLogger& logger,
      observability::MetricsRegistry& metrics,
      const service::CryptoService& service,
      const observability::KTracer* tracer = nullptr);

  ~GrpcServer();

  // The port the server listens on (the chosen one when Port was 0).
  int port() const { return port_; }

  // Reports NOT_SERVING on the health service and stops taking calls,
  // refusing them UNAVAILABLE "service is stopping" (see CallAdmission: the
  // calls that begin meanwhile wait until no call has begun for
  // kQuietTime, at most kQuietLimit, and until gRPC has told clients to go
  // away), then waits, without a time limit, until every queued and running
  // call and every stream of the contract has ended.
  void GracefulStop();

 private:
  // Health status of the whole server ("") and of the contract's service.
  void SetServing(bool serving);
  GrpcServer(const observability::SugaredLogger& logger,
             observability::MetricsRegistry& metrics,
             const service::CryptoService& service,
             std::chrono::nanoseconds request_time_limit,
             uint32_t max_file_streams, CallQueue::Limits queue_limits,
             const observability::KTracer* tracer,
             std::unique_ptr<const CallerAuthorization> authorization);

  const std::unique_ptr<const CallerAuthorization> authorization_;
  CallAdmission gate_;
  ServerMetrics metrics_;
  ConcurrencyLimit file_streams_;
  CallQueue queue_;
  CallQueue inspections_;
  Server handlers_;
  HealthService health_;
  ReflectionService reflection_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace cryptoengine::rpc

#endif  // CRYPTO_ENGINE_RPC_GRPC_SERVER_H_
