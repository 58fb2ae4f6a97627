// Warnings about failed span exports that do not grow with traffic.
//
// While the collector is away every batch fails; one line per batch would
// fill the log at the rate of the calls. The handler NewExportWarnings gives
// the batch processor logs "exporting spans" for the first failure at once,
// then at most once per `interval`: each line carries the latest error,
// "failures", the failed exports since the previous line (this one
// included), and "spans", the spans they lost. Failures still unreported
// when the handler is destroyed (the tracer shuts down) get one last line.
#ifndef CRYPTO_ENGINE_OBSERVABILITY_EXPORT_WARNINGS_H_
#define CRYPTO_ENGINE_OBSERVABILITY_EXPORT_WARNINGS_H_

#include <chrono>
#include <functional>

#include "observability/batch_span_processor.h"
#include "observability/logger.h"

namespace cryptoengine::observability {

// The clock the interval is measured on; steady_clock::now unless a test
// gives its own.
using ExportWarningClock =
    std::function<std::chrono::steady_clock::time_point()>;

// REQUIRES: the handler is called from one thread at a time (the batch
// processor calls it on its own thread).
ExportErrorHandler NewExportWarnings(SugaredLogger logger,
                                     std::chrono::nanoseconds interval,
                                     ExportWarningClock now = {});

}  // namespace cryptoengine::observability

#endif  // CRYPTO_ENGINE_OBSERVABILITY_EXPORT_WARNINGS_H_
