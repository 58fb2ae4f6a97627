// Tracing at start-up: when Infrastructure.Tracing.main.IsEnabled, writes
// "tracing" with the whole tracing configuration, builds the tracer, which
// the span starter then uses, and writes "tracing initialized". Failed
// background exports are logged as warnings "exporting spans", at most one a
// minute with the count of failures and spans lost since the previous one.
#ifndef CRYPTO_ENGINE_APP_TRACING_H_
#define CRYPTO_ENGINE_APP_TRACING_H_

#include <memory>

#include "common/error.h"
#include "config/config.h"
#include "observability/logger.h"
#include "observability/tracer.h"

namespace cryptoengine::app {

// Null when tracing is disabled. Failure: "init tracing: <cause>".
Result<std::unique_ptr<observability::KTracer>> InitTracing(
    const config::TracingConfig& config,
    const observability::SugaredLogger& logger);

}  // namespace cryptoengine::app

#endif  // CRYPTO_ENGINE_APP_TRACING_H_
