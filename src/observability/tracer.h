// The tracer: spans with random IDs, sampled parent-based by trace-ID ratio,
// batched and exported with OTLP over gRPC to a collector.
//
//   Result<TracerConfig> config = NewConfig("svc", "prod", "collector",
//                                           {WithAgentPort(4317)});
//   Result<std::unique_ptr<KTracer>> tracer =
//       NewKTracer(*config, Sampler::ParentBasedTraceIDRatio(0.1), nullptr);
//
// A span that is not sampled still gets its own span ID (so log lines can
// name it) but records nothing and is never exported. After Shutdown spans
// are still started but no longer exported.
#ifndef CRYPTO_ENGINE_OBSERVABILITY_TRACER_H_
#define CRYPTO_ENGINE_OBSERVABILITY_TRACER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/call_context.h"
#include "common/error.h"
#include "observability/batch_span_processor.h"
#include "observability/sampler.h"
#include "observability/span_data.h"
#include "observability/spans.h"

namespace cryptoengine::observability {

// Span and event times.
using Timestamp = std::chrono::system_clock::time_point;

struct TracerConfig {
  std::string ServiceName;  // service.name, and the instrumentation scope
  std::string Environment;  // service.environment
  std::string AgentHost;
  int64_t AgentPort = 4317;
  size_t MaxQueueSize = 2048;
  std::chrono::nanoseconds BatchTimeout = std::chrono::seconds(5);
  std::chrono::nanoseconds ExportTimeout = std::chrono::seconds(30);
  size_t MaxExportBatchSize = 512;
  // Resource attributes; service.name is added when the tracer is built.
  std::vector<std::pair<std::string, std::string>> Tags;
};

using TracerOption = std::function<void(TracerConfig&)>;

// Sets AgentPort, whatever its value (0 included).
TracerOption WithAgentPort(int64_t port);

// The defaults above with the three given fields and Tags =
// {service.environment = environment}, then `options` in order. Fails with
// "validating config: empty service name" (then "empty environment",
// "empty host").
Result<TracerConfig> NewConfig(
    std::string service_name, std::string environment, std::string host,
    std::initializer_list<TracerOption> options = {});

// A started span. Non-recording spans only carry their context.
class TraceSpan {
 public:
  // Span events kept per span; later ones are counted as dropped.
  static constexpr size_t kMaxEvents = 128;

  TraceSpan(TraceSpan&&) = default;
  TraceSpan& operator=(TraceSpan&&) = default;
  ~TraceSpan() { End(); }

  const SpanContext& context() const { return context_; }
  bool IsRecording() const { return data_ != nullptr; }

  // These do nothing on a span that does not record or has ended.
  void SetAttribute(spans::Attribute attribute);
  // Attributes shared with other spans, kept ahead of the span's own; a
  // later call replaces an earlier one.
  void SetSharedAttributes(
      const std::shared_ptr<const std::vector<spans::Attribute>>& attributes);
  // At `at`, or now when not given.
  void AddEvent(std::string_view name,
                std::initializer_list<spans::Attribute> attributes,
                std::optional<Timestamp> at = std::nullopt);
  // `message` is kept only with SpanStatus::kError.
  void SetStatus(SpanStatus status, std::string_view message = {});

  // Ends the span at `at` (now when not given) and hands it to the export
  // path; later calls do nothing.
  void End(std::optional<Timestamp> at = std::nullopt);

 private:
  friend class KTracer;
  TraceSpan(SpanContext context, std::unique_ptr<SpanData> data,
            BatchSpanProcessor* processor)
      : context_(std::move(context)),
        data_(std::move(data)),
        processor_(processor) {}

  SpanContext context_;
  std::unique_ptr<SpanData> data_;  // null when not recording or ended
  BatchSpanProcessor* processor_;
};

class KTracer final : public spans::Tracer {
 public:
  // A span of `kind` under `parent` (invalid for a new trace), started at
  // `start`, or now when not given.
  TraceSpan Start(std::string_view name, const SpanContext& parent,
                  SpanKind kind, std::vector<spans::Attribute> attributes = {},
                  std::optional<Timestamp> start = std::nullopt) const;

  // The span starter's spans: internal spans.
  spans::SpanHandle* StartSpan(std::string_view name,
                               const SpanContext& parent,
                               std::vector<spans::Attribute> attributes,
                               SpanContext& context) override;
  void EndSpan(spans::SpanHandle* span) override;

  // Spans dropped so far because the export queue was full or the tracer
  // had shut down.
  uint64_t dropped() const { return processor_->dropped(); }

  // Exports every queued span, then stops exporting. Fails with
  // "shutdowning tracer provider: <cause>" when that final export fails.
  Status Shutdown();

 private:
  friend Result<std::unique_ptr<KTracer>> NewKTracer(const TracerConfig&,
                                                     Sampler,
                                                     ExportErrorHandler);
  friend Result<std::unique_ptr<KTracer>> InitKTracer(std::string,
                                                      std::string, int64_t,
                                                      std::string, double,
                                                      ExportErrorHandler);
  KTracer(Sampler sampler, std::unique_ptr<BatchSpanProcessor> processor)
      : sampler_(sampler), processor_(std::move(processor)) {}

  // Sets `context` to a new span's under `parent`; its record when sampled.
  std::unique_ptr<SpanData> Begin(std::string_view name,
                                  const SpanContext& parent, SpanKind kind,
                                  std::vector<spans::Attribute> attributes,
                                  std::optional<Timestamp> start,
                                  SpanContext& context) const;

  const Sampler sampler_;
  const std::unique_ptr<BatchSpanProcessor> processor_;
  // Set by InitKTracer; last, so that it is withdrawn first.
  std::optional<spans::TracerPublication> publication_;
};

// Builds the tracer for `config`: a lazily connecting plaintext channel to
// "AgentHost:AgentPort", the OTLP exporter, the batching processor, and the
// resource of the OTEL_RESOURCE_ATTRIBUTES / OTEL_SERVICE_NAME variables
// with the Tags (and service.name = ServiceName) over it. `on_error` hears
// of failed background exports; it may be null.
Result<std::unique_ptr<KTracer>> NewKTracer(const TracerConfig& config,
                                            Sampler sampler,
                                            ExportErrorHandler on_error);

// NewConfig (with WithAgentPort(port)) and NewKTracer with a parent-based
// trace-ID ratio sampler of `fraction`; the tracer publishes itself to the
// span starter until it is destroyed. Failures: "creating kTracer config:
// <cause>", "init kTracer: <cause>".
// REQUIRES: every span started through the tracer ends before it goes.
Result<std::unique_ptr<KTracer>> InitKTracer(std::string environment,
                                             std::string host, int64_t port,
                                             std::string service_name,
                                             double fraction,
                                             ExportErrorHandler on_error);

}  // namespace cryptoengine::observability

#endif  // CRYPTO_ENGINE_OBSERVABILITY_TRACER_H_
