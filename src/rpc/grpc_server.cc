#include "rpc/grpc_server.h"

#include <absl/synchronization/mutex.h>
#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <gperftools/malloc_extension.h>
#include <grpc/grpc.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/server_builder.h>

#include <climits>
#include <thread>

#include "common/listen_check.h"
#include "config/byte_size.h"
#include "rpc/contract_method.h"
#include "rpc/server_credentials.h"

namespace cryptoengine::rpc {
namespace {

constexpr int kKeepaliveTimeMs = 60'000;
constexpr int kKeepaliveTimeoutMs = 180'000;
constexpr int kStreamWindowBytes = 4 << 20;
constexpr int kMaxWaitingThreads = 64;
constexpr std::chrono::milliseconds kDrainPollInterval{10};
// Once the contract's calls have returned, the time gRPC gets to deliver
// their last statuses before whatever is still open (health watches,
// reflection streams) is cancelled.
constexpr std::chrono::seconds kDrainFlushTime{1};

int ClampToInt(int64_t v) {
  return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

// File streams allocate in bursts (transport and chunk buffers) that the
// allocator would otherwise keep for good; once the last running stream has
// ended, its free pages go back to the system. Once per burst, not per chunk.
void ReleaseFreeMemory() { MallocExtension::instance()->ReleaseFreeMemory(); }

}  // namespace

void ApplyServerSettings(grpc::ServerBuilder& builder,
                         const config::GRPCListenConfig& listen,
                         int max_receive_message_size,
                         uint32_t max_file_streams) {
  // Debian builds Abseil without NDEBUG, which leaves absl::Mutex checking
  // lock order on every lock and destruction through one lock graph shared
  // by the process: gRPC's many short-lived mutexes made that a point every
  // call's threads met (several percent of a unary call's CPU). Off, as in
  // Abseil's release builds; it is a debugging aid, not a guard.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  // 0 leaves the transport's default: no limit (2^32-1 streams).
  if (listen.MaxConcurrentStreams != 0) {
    builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS,
                               ClampToInt(listen.MaxConcurrentStreams));
  }
  builder.SetMaxReceiveMessageSize(max_receive_message_size);
  // For synchronous services: one server thread per running call, plus the
  // pollers. File streams hold theirs for the whole call, so the pool is the
  // stream cap plus room for everything else; past it gRPC refuses a call
  // instead of starting a thread.
  grpc::ResourceQuota threads("crypto-engine-server");
  threads.SetMaxThreads(ClampToInt(int64_t{max_file_streams} +
                                   GrpcServer::kThreadsBesideFileStreams));
  builder.SetResourceQuota(threads);
  // A thread that has finished its call waits for the next one instead of
  // ending, while fewer than kMaxWaitingThreads wait. With gRPC's default
  // of 2, concurrent calls started and ended a thread nearly every time
  // (stack, thread-local storage, allocator and random-generator set-up),
  // which cost more server CPU than the service's own work on a call.
  builder.SetSyncServerOption(grpc::ServerBuilder::MAX_POLLERS,
                              kMaxWaitingThreads);
  // Each stream's receive window is fixed at kStreamWindowBytes instead of
  // growing with the measured bandwidth-delay product: a client that sends
  // faster than its stream is served can park at most that much in the
  // server, which bounds a burst of file streams' memory (a grown window let
  // 8 concurrent uploads hold up to 180 MiB), with no measured loss of
  // throughput on loopback.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES,
                             kStreamWindowBytes);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, kKeepaliveTimeMs);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS,
                             kKeepaliveTimeoutMs);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
}

GrpcServer::GrpcServer(const observability::SugaredLogger& logger,
                       observability::MetricsRegistry& metrics,
                       const service::CryptoService& service,
                       std::chrono::nanoseconds request_time_limit,
                       uint32_t max_file_streams,
                       CallQueue::Limits queue_limits,
                       const observability::KTracer* tracer,
                       std::unique_ptr<const CallerAuthorization> authorization)
    : authorization_(std::move(authorization)),
      metrics_(metrics, ContractService()),
      file_streams_(max_file_streams, ReleaseFreeMemory),
      queue_(queue_limits),
      inspections_({.workers = kInspectionWorkers,
                    .max_calls = queue_limits.max_calls,
                    .max_bytes = queue_limits.max_bytes}),
      handlers_(CallRunner(logger, metrics_, request_time_limit, file_streams_,
                           tracer, authorization_.get(), &gate_),
                queue_, inspections_, service),
      health_(kMaxHealthWatches),
      reflection_({ContractService().full_name(), "grpc.health.v1.Health",
                   reflection::ServerReflection::service_full_name()},
                  kMaxReflectionStreams) {}

Result<std::unique_ptr<GrpcServer>> GrpcServer::Start(
    const config::GRPCListenConfig& listen,
    const observability::SugaredLogger& logger,
    observability::MetricsRegistry& metrics,
    const service::CryptoService& service,
    const observability::KTracer* tracer) {
  Result<int64_t> max_receive =
      config::ParseByteSize(listen.MaxReceiveMessageSize);
  if (!max_receive)
    return Wrap("parsing MaxReceiveMessageSize", max_receive.error());
  // Without a positive limit every unary call would start past its deadline
  // and fail, while the server looked healthy: refuse to start instead.
  if (listen.MaxRequestProcessingTime <= std::chrono::nanoseconds::zero()) {
    return Fail("MaxRequestProcessingTime must be greater than 0");
  }

  int64_t max_queued_bytes = kDefaultMaxQueuedBytes;
  if (!listen.MaxQueuedBytes.empty()) {
    Result<int64_t> parsed = config::ParseByteSize(listen.MaxQueuedBytes);
    if (!parsed) return Wrap("parsing MaxQueuedBytes", parsed.error());
    if (*parsed > 0) max_queued_bytes = *parsed;
  }
  const CallQueue::Limits queue_limits{
      .workers = listen.Workers != 0 ? listen.Workers : UsableCpus(),
      .max_inline = kMaxInlineCalls,
      .max_calls = listen.MaxQueuedCalls != 0 ? listen.MaxQueuedCalls
                                              : kDefaultMaxQueuedCalls,
      .max_bytes = max_queued_bytes};
  const uint32_t max_file_streams = listen.MaxConcurrentFileStreams != 0
                                        ? listen.MaxConcurrentFileStreams
                                        : kDefaultMaxConcurrentFileStreams;
  Result<std::shared_ptr<grpc::ServerCredentials>> credentials =
      ServerCredentials(listen.TLS);
  if (!credentials) return Fail(credentials.error());
  Result<std::unique_ptr<const CallerAuthorization>> authorization =
      CallerAuthorization::New(listen.TLS);
  if (!authorization) return Fail(authorization.error());
  std::unique_ptr<GrpcServer> server(new GrpcServer(
      logger, metrics, service, listen.MaxRequestProcessingTime,
      max_file_streams, queue_limits, tracer, std::move(*authorization)));

  const std::string address = fmt::format("{}:{}", listen.Host, listen.Port);
  logger.Infow("init gRPC", {{"addr", address}});
  if (Status s = CheckCanListen(listen.Host, listen.Port); !s) {
    return Wrap("listening", s.error());
  }

  grpc::ServerBuilder builder;
  ApplyServerSettings(builder, listen, ClampToInt(*max_receive),
                      max_file_streams);
  const std::string grpc_address =
      listen.Host.empty() ? fmt::format("[::]:{}", listen.Port) : address;
  builder.AddListeningPort(grpc_address, *credentials, &server->port_);
  builder.RegisterService(&server->handlers_);
  builder.RegisterService(&server->health_);
  builder.RegisterService(&server->reflection_);
  server->server_ = builder.BuildAndStart();
  if (server->server_ == nullptr || server->port_ == 0) {
    return Fail(fmt::format("listening: listen tcp {}: cannot bind", address));
  }
  server->SetServing(true);
  // The port actually bound: the configured one may be 0.
  const std::string bound_host =
      grpc_address.substr(0, grpc_address.rfind(':'));
  logger.Infow("listening",
               {{"server", "grpc"},
                {"addr", fmt::format("{}:{}", bound_host, server->port_)}});
  return server;
}

GrpcServer::~GrpcServer() { GracefulStop(); }

void GrpcServer::SetServing(bool serving) {
  health_.SetServing("", serving);
  health_.SetServing(ContractService().full_name(), serving);
}

void GrpcServer::GracefulStop() {
  if (server_ == nullptr) return;
  SetServing(false);
  // Calls that gRPC has not yet handed over when its stop begins would end
  // CANCELLED: first let clients with calls in flight run out of calls to
  // send, holding the ones that arrive.
  gate_.Close();
  gate_.WaitQuiet(kQuietTime, kQuietLimit);
  // Admit no more calls or connections (clients get GOAWAY); running calls
  // go on, held ones are refused.
  grpc_completion_queue* shutdown_done =
      grpc_completion_queue_create_for_pluck(nullptr);
  int shutdown_tag = 0;
  grpc_server_shutdown_and_notify(server_->c_server(), shutdown_done,
                                  &shutdown_tag);
  gate_.Release();
  // Health watches and reflection streams may stay open for as long as a
  // tool stays connected; once the contract's own calls have returned, and
  // their statuses have had time to reach their callers, they are
  // cancelled, so that they cannot hold the stop up.
  while (metrics_.Running() > 0) {
    std::this_thread::sleep_for(kDrainPollInterval);
  }
  server_->Shutdown(std::chrono::system_clock::now() + kDrainFlushTime);
  server_->Wait();
  grpc_completion_queue_pluck(shutdown_done, &shutdown_tag,
                              gpr_inf_future(GPR_CLOCK_REALTIME), nullptr);
  grpc_completion_queue_shutdown(shutdown_done);
  grpc_completion_queue_destroy(shutdown_done);
  server_.reset();
}

}  // namespace cryptoengine::rpc
