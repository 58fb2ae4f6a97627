/*
 * Builds the tracer from the configuration, with a log line before and after, or returns null when
 * tracing is off. The logger also goes into the export warnings given to the tracer, which limits
 * how often failed exports are reported.
 */
#include "app/tracing.h"

#include <chrono>
#include <vector>

#include "observability/export_warnings.h"

namespace cryptoengine::app {
namespace {

// While exports keep failing, one warning per this interval.
constexpr std::chrono::minutes kExportWarningInterval{1};

}  // namespace

Result<std::unique_ptr<observability::KTracer>> InitTracing(
    const config::TracingConfig& config,
    const observability::SugaredLogger& logger) {
  // Null with no error means disabled, so callers must test the pointer as well as the result.
  if (!config.IsEnabled) return nullptr;
  // Written before the tracer is built, so the settings are in the log even when the next step
  // fails.
  logger.Infow("tracing", {{"config", std::vector<observability::Field>{
                                          {"IsEnabled", config.IsEnabled},
                                          {"Environment", config.Environment},
                                          {"Host", config.Host},
                                          {"Port", config.Port},
                                          {"ServiceName", config.ServiceName},
                                          {"SamplerTraceIDRatioBased",
                                           config.SamplerTraceIDRatioBased},
                                      }}});
  Result<std::unique_ptr<observability::KTracer>> tracer =
      observability::InitKTracer(
          config.Environment, config.Host, config.Port, config.ServiceName,
          config.SamplerTraceIDRatioBased,
          observability::NewExportWarnings(logger, kExportWarningInterval));
  if (!tracer) return Wrap("init tracing", tracer.error());
  // Reached only on success; a "tracing" line without this one after it means that building the
  // tracer failed.
  logger.Infow("tracing initialized");
  return tracer;
}

}  // namespace cryptoengine::app
