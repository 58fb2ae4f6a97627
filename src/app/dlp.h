// The start-up step that connects to the DLP adapter when inspection is on.
#ifndef CRYPTO_ENGINE_APP_DLP_H_
#define CRYPTO_ENGINE_APP_DLP_H_

#include <memory>

#include "common/error.h"
#include "config/config.h"
#include "dlp/inspection.h"
#include "observability/logger.h"
#include "observability/metrics.h"
#include "observability/tracer.h"

namespace cryptoengine::app {

// Null when Application.DLP.IsEnabled is false: no outbound connection then.
// Otherwise the DLP client over a connection pool to
// Services.grpc.dlp-adapter whose calls are counted in `metrics` (which must
// outlive the client), carry the served call's request ID and, when `tracer`
// is not null (tracing is on; it must outlive the client), a client span.
// Failures: "Application.DLP.MaxConcurrentInspections must be greater than
// 0", "connecting to DLP adapter: <cause>", "initializing DLP client:
// <cause>".
Result<std::shared_ptr<const dlp::DLPClient>> InitDLP(
    const config::Config& config, const observability::SugaredLogger& logger,
    observability::MetricsRegistry& metrics,
    const observability::KTracer* tracer);

}  // namespace cryptoengine::app

#endif  // CRYPTO_ENGINE_APP_DLP_H_
