/*
 * Creates spans, fills them and passes the sampled ones to the batch processor for export. Both
 * ways of starting a span, the TraceSpan object and the opaque handle of the span starter, go
 * through Begin, which picks the IDs, asks the sampler and takes a record; both ways of ending go
 * through Finish. A span that is not sampled has no record, only a context for its children. The
 * setup functions build the configuration, the exporter and the processor in turn, and InitKTracer
 * also publishes the tracer.
 */
#include "observability/tracer.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <iterator>

#include "observability/otlp_exporter.h"
#include "observability/resource.h"
#include "observability/trace_ids.h"

namespace cryptoengine::observability {
namespace {

// `at` in nanoseconds since the Unix epoch; now when not given.
int64_t UnixNano(std::optional<Timestamp> at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             (at ? *at : Timestamp::clock::now()).time_since_epoch())
      .count();
}

// Cleared span records kept by each thread for its next spans. A call's
// nested spans start and end on one thread, so a few records suffice; ending
// a span hands its record to the export path and takes back an exported one.
class SpareRecords {
 public:
  // Takes the record given last. With none in stock it allocates, so it does not return null.
  std::unique_ptr<SpanData> Take() {
    if (count_ == 0) return std::make_unique<SpanData>();
    return std::move(records_[--count_]);
  }
  void Give(std::unique_ptr<SpanData> record) {
    // When all four places are taken, the record is freed as the parameter goes out of scope.
    if (count_ < records_.size()) records_[count_++] = std::move(record);
  }

 private:
  std::array<std::unique_ptr<SpanData>, 4> records_;
  size_t count_ = 0;
};

// One stock per thread, so taking and giving need no lock.
thread_local SpareRecords spare_records;

// Stamps the end of a sampled span and hands it to the export path.
void Finish(std::unique_ptr<SpanData> data, BatchSpanProcessor& processor,
            std::optional<Timestamp> at) {
  // The end time must be set before OnEnd, which takes the record over. OnEnd may return nothing,
  // and then there is nothing to keep.
  data->end_unix_nano = UnixNano(at);
  if (std::unique_ptr<SpanData> spare = processor.OnEnd(std::move(data))) {
    spare_records.Give(std::move(spare));
  }
}

}  // namespace

// The returned option does nothing until NewConfig applies it.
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
  // Options run after the defaults, so they can override them, and before the checks, so the final
  // values are the ones validated.
  for (const TracerOption& option : options) option(config);

  // Only the first problem found is reported, in the order service name, environment, host.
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
  // `data_` is null for a span that is not sampled and for one that has ended, so this and the
  // other setters then do nothing.
  if (data_) data_->attributes.push_back(std::move(attribute));
}

void TraceSpan::SetSharedAttributes(
    const std::shared_ptr<const std::vector<spans::Attribute>>& attributes) {
  // Shares the list by reference count instead of copying it into each span.
  if (data_) data_->shared_attributes = attributes;
}

void TraceSpan::AddEvent(std::string_view name,
                         std::initializer_list<spans::Attribute> attributes,
                         std::optional<Timestamp> at) {
  if (!data_) return;
  // The earliest kMaxEvents events are kept; later ones are only counted.
  if (data_->events.size() == kMaxEvents) {
    ++data_->dropped_events;
    return;
  }
  SpanEvent event;
  // A spare event still holds the name, time and attributes of an earlier span. All three are
  // overwritten below, and assign can reuse the memory they already own.
  if (std::vector<SpanEvent>& spare = data_->spare_events; !spare.empty()) {
    event = std::move(spare.back());
    spare.pop_back();
  }
  event.name.assign(name);
  event.time_unix_nano = UnixNano(at);
  event.attributes.assign(attributes.begin(), attributes.end());
  data_->events.push_back(std::move(event));
}

void TraceSpan::SetStatus(SpanStatus status, std::string_view message) {
  if (!data_) return;
  data_->status = status;
  // Clearing matters when an error status is later replaced: the old message must not stay with
  // the new status.
  if (status == SpanStatus::kError) {
    data_->status_message.assign(message);
  } else {
    data_->status_message.clear();
  }
}

void TraceSpan::End(std::optional<Timestamp> at) {
  // Moving from `data_` leaves it null, so a second End does nothing and the record is handed over
  // once.
  if (data_) Finish(std::move(data_), *processor_, at);
}

TraceSpan KTracer::Start(std::string_view name, const SpanContext& parent,
                         SpanKind kind,
                         std::vector<spans::Attribute> attributes,
                         std::optional<Timestamp> start) const {
  SpanContext context;
  std::unique_ptr<SpanData> data =
      Begin(name, parent, kind, std::move(attributes), start, context);
  // `data` has to be tested here, before the next line moves it away. An unsampled span gets no
  // processor, but it still carries its context, so children inherit the decision.
  BatchSpanProcessor* processor = data ? processor_.get() : nullptr;
  return TraceSpan(std::move(context), std::move(data), processor);
}

spans::SpanHandle* KTracer::StartSpan(std::string_view name,
                                     const SpanContext& parent,
                                     std::vector<spans::Attribute> attributes,
                                     SpanContext& context) {
  // release() gives up ownership: the record now belongs to the handle until EndSpan takes it
  // back. The handle is null for an unsampled span, while `context` is set in either case.
  return reinterpret_cast<spans::SpanHandle*>(
      Begin(name, parent, SpanKind::kInternal, std::move(attributes),
            std::nullopt, context)
          .release());
}

void KTracer::EndSpan(spans::SpanHandle* span) {
  if (span != nullptr) {
    // Takes ownership back from the handle. A second call with the same handle would use a record
    // already handed on.
    Finish(std::unique_ptr<SpanData>(reinterpret_cast<SpanData*>(span)),
           *processor_, std::nullopt);
  }
}

std::unique_ptr<SpanData> KTracer::Begin(
    std::string_view name, const SpanContext& parent, SpanKind kind,
    std::vector<spans::Attribute> attributes, std::optional<Timestamp> start,
    SpanContext& context) const {
  context = SpanContext();
  // A child stays in its parent's trace and carries the trace state along; a root starts a new
  // trace with an empty one.
  if (parent.IsValid()) {
    context.trace_id = parent.trace_id;
    context.trace_state = parent.trace_state;
  } else {
    context.trace_id = NewTraceID();
  }
  context.span_id = NewSpanID();
  // The trace ID must be settled first, because the decision for a root depends on it.
  context.sampled = sampler_.ShouldSample(parent, context.trace_id);
  // Returning here saves an unsampled span the record, the clock reading and the attribute moves.
  // The context is already complete.
  if (!context.sampled) return nullptr;

  std::unique_ptr<SpanData> data = spare_records.Take();
  data->context = context;
  // For a root the field stays all zero, as it is in a new or cleared record.
  if (parent.IsValid()) data->parent_span_id = parent.span_id;
  data->name.assign(name);
  data->kind = kind;
  data->start_unix_nano = UnixNano(start);
  // Moves the attributes one by one into the record's own list. Moving the whole vector would
  // replace the storage that the record keeps for reuse.
  data->attributes.assign(std::make_move_iterator(attributes.begin()),
                          std::make_move_iterator(attributes.end()));
  return data;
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
  // A copy, since `config` is const and the service name is added as one more tag.
  std::vector<std::pair<std::string, std::string>> tags = config.Tags;
  tags.emplace_back("service.name", config.ServiceName);
  const Resource resource = MergeResource(
      ResourceFromEnvironment(std::getenv("OTEL_RESOURCE_ATTRIBUTES"),
                              std::getenv("OTEL_SERVICE_NAME")),
      tags);
  // Host "localhost" and port 4317, for example, give "localhost:4317".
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
  // The order of the texts differs between the two functions: NewConfig takes the service name
  // first. They are all strings, so the compiler would not notice a swap.
  Result<TracerConfig> config =
      NewConfig(std::move(service_name), std::move(environment),
                std::move(host), {WithAgentPort(port)});
  if (!config) return Wrap("creating kTracer config", config.error());
  // NewKTracer only builds the tracer. Publishing it is left to this function and happens once
  // creation has succeeded.
  Result<std::unique_ptr<KTracer>> tracer = NewKTracer(
      *config, Sampler::ParentBasedTraceIDRatio(fraction), std::move(on_error));
  if (!tracer) return Wrap("init kTracer", tracer.error());
  (*tracer)->publication_.emplace(**tracer);
  // The publication refers to the KTracer object itself, which stays at its address when the
  // unique_ptr is moved to the caller.
  return tracer;
}

}  // namespace cryptoengine::observability
