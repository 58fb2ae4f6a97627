#include "observability/tracer.h"

#include <fmt/format.h>

#include <cstdlib>

#include "observability/otlp_exporter.h"
#include "observability/resource.h"
#include "observability/trace_ids.h"

namespace cryptoengine::observability {
namespace {

int64_t NowUnixNano() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

TracerOption WithAgentPort(int64_t port) {
  return [port](TracerConfig& config) { config.AgentPort = port; };
}

Result<TracerConfig> NewConfig(std::string service_name,
                               std::string environment, std::string host,
                               std::initializer_list<TracerOption> options) {
  TracerConfig config;
  config.ServiceName = std::move(service_name);
  config.Environment = std::move(environment);
  config.AgentHost = std::move(host);
  config.Tags = {{"service.environment", config.Environment}};
  for (const TracerOption& option : options) option(config);

  const char* problem = nullptr;
  if (config.ServiceName.empty()) {
    problem = "empty service name";
  } else if (config.Environment.empty()) {
    problem = "empty environment";
  } else if (config.AgentHost.empty()) {
    problem = "empty host";
  }
  if (problem != nullptr) return Wrap("validating config", Error(problem));
  return config;
}

void TraceSpan::SetAttribute(spans::Attribute attribute) {
  if (data_) data_->attributes.push_back(std::move(attribute));
}

void TraceSpan::AddEvent(std::string name,
                         std::vector<spans::Attribute> attributes) {
  if (!data_) return;
  if (data_->events.size() == kMaxEvents) {
    ++data_->dropped_events;
    return;
  }
  data_->events.push_back(
      SpanEvent{std::move(name), NowUnixNano(), std::move(attributes)});
}

void TraceSpan::SetStatus(SpanStatus status, std::string_view message) {
  if (!data_) return;
  data_->status = status;
  data_->status_message =
      status == SpanStatus::kError ? std::string(message) : std::string();
}

void TraceSpan::End() {
  if (!data_) return;
  data_->end_unix_nano = NowUnixNano();
  data_->context = context_;
  processor_->OnEnd(std::move(*data_));
  data_.reset();
}

TraceSpan KTracer::Start(std::string_view name, const SpanContext& parent,
                         SpanKind kind,
                         std::vector<spans::Attribute> attributes) const {
  SpanContext context;
  if (parent.IsValid()) {
    context.trace_id = parent.trace_id;
    context.trace_state = parent.trace_state;
  } else {
    context.trace_id = NewTraceID();
  }
  context.span_id = NewSpanID();
  context.sampled = sampler_.ShouldSample(parent, context.trace_id);
  if (!context.sampled) return TraceSpan(std::move(context), nullptr, nullptr);

  auto data = std::make_unique<SpanData>();
  if (parent.IsValid()) data->parent_span_id = parent.span_id;
  data->name = std::string(name);
  data->kind = kind;
  data->start_unix_nano = NowUnixNano();
  data->attributes = std::move(attributes);
  return TraceSpan(std::move(context), std::move(data), processor_.get());
}

std::unique_ptr<spans::Span> KTracer::StartSpan(
    std::string_view name, const SpanContext& parent,
    std::vector<spans::Attribute> attributes) {
  return std::make_unique<TraceSpan>(
      Start(name, parent, SpanKind::kInternal, std::move(attributes)));
}

Status KTracer::Shutdown() {
  if (Status s = processor_->Shutdown(); !s) {
    return Wrap("shutdowning tracer provider", s.error());
  }
  return {};
}

Result<std::unique_ptr<KTracer>> NewKTracer(const TracerConfig& config,
                                            Sampler sampler,
                                            ExportErrorHandler on_error) {
  std::vector<std::pair<std::string, std::string>> tags = config.Tags;
  tags.emplace_back("service.name", config.ServiceName);
  const Resource resource = MergeResource(
      ResourceFromEnvironment(std::getenv("OTEL_RESOURCE_ATTRIBUTES"),
                              std::getenv("OTEL_SERVICE_NAME")),
      tags);
  const std::string endpoint =
      fmt::format("{}:{}", config.AgentHost, config.AgentPort);
  auto processor = std::make_unique<BatchSpanProcessor>(
      NewOtlpExporter(endpoint, resource, config.ServiceName),
      BatchOptions{
          .max_queue_size = config.MaxQueueSize,
          .batch_timeout = config.BatchTimeout,
          .export_timeout = config.ExportTimeout,
          .max_export_batch_size = config.MaxExportBatchSize,
      },
      std::move(on_error));
  return std::unique_ptr<KTracer>(new KTracer(sampler, std::move(processor)));
}

Result<std::unique_ptr<KTracer>> InitKTracer(std::string environment,
                                             std::string host, int64_t port,
                                             std::string service_name,
                                             double fraction,
                                             ExportErrorHandler on_error) {
  Result<TracerConfig> config =
      NewConfig(std::move(service_name), std::move(environment),
                std::move(host), {WithAgentPort(port)});
  if (!config) return Wrap("creating kTracer config", config.error());
  Result<std::unique_ptr<KTracer>> tracer = NewKTracer(
      *config, Sampler::ParentBasedTraceIDRatio(fraction), std::move(on_error));
  if (!tracer) return Wrap("init kTracer", tracer.error());
  spans::PublishTracer(tracer->get());
  return tracer;
}

}  // namespace cryptoengine::observability
