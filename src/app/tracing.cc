#include "app/tracing.h"

#include <vector>

namespace cryptoengine::app {

Result<std::unique_ptr<observability::KTracer>> InitTracing(
    const config::TracingConfig& config,
    const observability::SugaredLogger& logger) {
  if (!config.IsEnabled) return nullptr;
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
          [logger](const Error& error, size_t lost) {
            logger.Warnw("exporting spans",
                         {{"error", error}, {"spans", lost}});
          });
  if (!tracer) return Wrap("init tracing", tracer.error());
  logger.Infow("tracing initialized");
  return tracer;
}

}  // namespace cryptoengine::app
