/*
 * Turns the configuration into a ready DLP client, or into null when inspection is off. The steps
 * run in order and the first failure ends them: check the limit, build the connection pool with
 * its interceptors, then hand the pool to the client.
 */
#include "app/dlp.h"

#include "dlp/client.h"
#include "grpcclient/conn_pool.h"
#include "grpcclient/client_interceptors.h"
#include "grpcclient/client_tracing.h"

namespace cryptoengine::app {

Result<std::shared_ptr<const dlp::DLPClient>> InitDLP(
    const config::Config& config, const observability::SugaredLogger& logger,
    observability::MetricsRegistry& metrics,
    const observability::KTracer* tracer) {
  // Null is a success here, not a failure. The test comes first, so a bad limit is not reported
  // while inspection is off.
  if (!config.Application.DLP.IsEnabled) return nullptr;
  // 0 and negative values are refused; 1 is the lowest accepted. The limit is only checked here
  // and is not passed to the client.
  if (config.Application.DLP.MaxConcurrentInspections < 1) {
    return Fail(
        "Application.DLP.MaxConcurrentInspections must be greater than 0");
  }
  const config::GRPCClientConfig& adapter = config.Services.GRPC.DLPAdapter;

  // Metrics first on every outbound call, then the request ID, then the
  // client span (which also removes the span handed over by
  // AttachCallContext, so it never reaches the adapter).
  grpcclient::DialOptions dial{.interceptors = [&metrics, tracer] {
    grpcclient::InterceptorFactories interceptors;
    interceptors.push_back(grpcclient::ClientMetricsInterceptor(metrics));
    interceptors.push_back(
        grpcclient::RequestIDClientInterceptor("x-request-id"));
    if (tracer != nullptr) {
      interceptors.push_back(grpcclient::TraceClientInterceptor(*tracer));
    }
    return interceptors;
  }};
  Result<std::unique_ptr<grpcclient::ConnPool>> pool =
      grpcclient::ConnPool::New(logger, std::move(dial), adapter);
  if (!pool) return Wrap("connecting to DLP adapter", pool.error());

  Result<std::unique_ptr<dlp::Client>> client =
      dlp::Client::New(std::move(*pool), adapter.RequestTimeout,
                       config.Application.DLP.FileChunkSize);
  if (!client) return Wrap("initializing DLP client", client.error());
  // Ownership moves from the unique pointer to a shared one, seen through the const interface
  // type.
  return std::shared_ptr<const dlp::DLPClient>(std::move(*client));
}

}  // namespace cryptoengine::app
