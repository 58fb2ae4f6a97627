#include "rpc/grpc_server.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/server_builder.h>

#include <climits>

#include "common/listen_check.h"
#include "config/byte_size.h"

namespace cryptoengine::rpc {
namespace {

constexpr int kKeepaliveTimeMs = 60'000;
constexpr int kKeepaliveTimeoutMs = 180'000;

int ClampToInt(int64_t v) {
  return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

}  // namespace

GrpcServer::GrpcServer(const observability::SugaredLogger& logger,
                       observability::MetricsRegistry& metrics,
                       const service::CryptoService& service,
                       std::chrono::nanoseconds request_time_limit,
                       uint32_t max_file_streams,
                       const observability::KTracer* tracer)
    : metrics_(
          metrics,
          *pb::CreateSessionRequest::descriptor()->file()->FindServiceByName(
              "CryptoEngineService")),
      file_streams_(max_file_streams),
      handlers_(CallRunner(logger, metrics_, request_time_limit, file_streams_,
                           tracer),
                service) {}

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

  const uint32_t max_file_streams = listen.MaxConcurrentFileStreams != 0
                                        ? listen.MaxConcurrentFileStreams
                                        : kDefaultMaxConcurrentFileStreams;
  std::unique_ptr<GrpcServer> server(
      new GrpcServer(logger, metrics, service, listen.MaxRequestProcessingTime,
                     max_file_streams, tracer));

  const std::string address = fmt::format("{}:{}", listen.Host, listen.Port);
  logger.Infow("init gRPC", {{"addr", address}});
  if (Status s = CheckCanListen(listen.Host, listen.Port); !s) {
    return Wrap("listening", s.error());
  }

  grpc::ServerBuilder builder;
  // 0 leaves the transport's default: no limit (2^32-1 streams).
  if (listen.MaxConcurrentStreams != 0) {
    builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS,
                               ClampToInt(listen.MaxConcurrentStreams));
  }
  builder.SetMaxReceiveMessageSize(ClampToInt(*max_receive));
  // One server thread per running call, plus the pollers. File streams hold
  // theirs for the whole call, so the pool is the stream cap plus room for
  // everything else; past it gRPC refuses a call instead of starting a
  // thread.
  grpc::ResourceQuota threads("crypto-engine-server");
  threads.SetMaxThreads(
      ClampToInt(int64_t{max_file_streams} + kThreadsBesideFileStreams));
  builder.SetResourceQuota(threads);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, kKeepaliveTimeMs);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS,
                             kKeepaliveTimeoutMs);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  const std::string grpc_address =
      listen.Host.empty() ? fmt::format("[::]:{}", listen.Port) : address;
  builder.AddListeningPort(grpc_address, grpc::InsecureServerCredentials(),
                           &server->port_);
  builder.RegisterService(&server->handlers_);
  server->server_ = builder.BuildAndStart();
  if (server->server_ == nullptr || server->port_ == 0) {
    return Fail(fmt::format("listening: listen tcp {}: cannot bind", address));
  }
  return server;
}

GrpcServer::~GrpcServer() { GracefulStop(); }

void GrpcServer::GracefulStop() {
  if (server_ == nullptr) return;
  server_->Shutdown();
  server_->Wait();
  server_.reset();
}

}  // namespace cryptoengine::rpc
