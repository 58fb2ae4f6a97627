// Sends spans to a collector with OTLP over gRPC
// (opentelemetry.proto.collector.trace.v1.TraceService/Export).
//
// The channel is plaintext and connects lazily: an unreachable collector
// fails exports (each at once, or at its deadline), never construction.
// Every batch goes as one request: one resource, one instrumentation scope.
#ifndef CRYPTO_ENGINE_OBSERVABILITY_OTLP_EXPORTER_H_
#define CRYPTO_ENGINE_OBSERVABILITY_OTLP_EXPORTER_H_

#include <memory>
#include <string>

#include "observability/batch_span_processor.h"
#include "observability/resource.h"

namespace opentelemetry::proto::collector::trace::v1 {
class ExportTraceServiceRequest;
}

namespace cryptoengine::observability {

// `endpoint` is "host:port"; `scope` names the instrumentation scope.
std::unique_ptr<SpanExporter> NewOtlpExporter(const std::string& endpoint,
                                              const Resource& resource,
                                              const std::string& scope);

// Makes `request` the one that carries `batch`, reusing the storage it
// already holds (exposed for tests).
void BuildExportRequest(
    std::span<const std::unique_ptr<SpanData>> batch, const Resource& resource,
    const std::string& scope,
    opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest&
        request);

}  // namespace cryptoengine::observability

#endif  // CRYPTO_ENGINE_OBSERVABILITY_OTLP_EXPORTER_H_
