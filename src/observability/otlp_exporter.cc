/*
 * Turns finished spans into OTLP protobuf messages and sends them to a collector over gRPC. Export
 * hands each batch to BuildExportRequest, which fills one request with the resource, the scope and
 * every span through ConvertSpan, and then makes a blocking call bounded by the caller's deadline.
 * The attribute helpers serve spans and events alike. The exporter reuses its request and response
 * messages, so exports must not overlap.
 */
#include "observability/otlp_exporter.h"

#include <fmt/format.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <algorithm>
#include <type_traits>

#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace cryptoengine::observability {
namespace {

namespace collector = opentelemetry::proto::collector::trace::v1;
namespace common = opentelemetry::proto::common::v1;
namespace trace = opentelemetry::proto::trace::v1;

// Chooses the protobuf field by exact type; what is not bool, int64_t or double is stored as text.
template <typename T>
void SetScalar(common::AnyValue& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out.set_bool_value(v);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    out.set_int_value(v);
  } else if constexpr (std::is_same_v<T, double>) {
    out.set_double_value(v);
  } else {
    out.set_string_value(v);
  }
}

void SetValue(common::AnyValue& out, const spans::AttributeValue& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // A type with a value_type is taken as a list, except std::string, which has one too but
        // is a single text.
        if constexpr (requires { typename T::value_type; } &&
                      !std::is_same_v<T, std::string>) {
          // Called before the loop, so an empty list is still sent as an array and not as a value
          // without a type.
          common::ArrayValue* array = out.mutable_array_value();
          for (const auto& element : v) {
            // The cast matters for std::vector<bool>, whose elements may be proxy objects: it
            // yields a plain bool, which SetScalar recognises.
            SetScalar(*array->add_values(),
                      static_cast<typename T::value_type>(element));
          }
        } else {
          SetScalar(out, v);
        }
      },
      value);
}

void AddAttributes(const std::vector<spans::Attribute>& attributes,
                   google::protobuf::RepeatedPtrField<common::KeyValue>& out) {
  // Counts what is already there, because a span's attributes are added in two calls: 3 shared and
  // 2 of its own reserve 3, then 5.
  out.Reserve(out.size() + static_cast<int>(attributes.size()));
  for (const spans::Attribute& a : attributes) {
    common::KeyValue* kv = out.Add();
    kv->set_key(a.key);
    SetValue(*kv->mutable_value(), a.value);
  }
}

trace::Span::SpanKind KindOf(SpanKind kind) {
  switch (kind) {
    case SpanKind::kServer:
      return trace::Span::SPAN_KIND_SERVER;
    case SpanKind::kClient:
      return trace::Span::SPAN_KIND_CLIENT;
    case SpanKind::kInternal:
      break;
  }
  // Internal spans end here, as would a value outside the enumeration. With no default label,
  // compilers can warn when a new kind is not handled.
  return trace::Span::SPAN_KIND_INTERNAL;
}

trace::Status::StatusCode StatusOf(SpanStatus status) {
  switch (status) {
    case SpanStatus::kOk:
      return trace::Status::STATUS_CODE_OK;
    case SpanStatus::kError:
      return trace::Status::STATUS_CODE_ERROR;
    case SpanStatus::kUnset:
      break;
  }
  // Reached for kUnset and for a value outside the enumeration.
  return trace::Status::STATUS_CODE_UNSET;
}

void ConvertSpan(const SpanData& in, trace::Span& out) {
  // IDs go out as raw bytes, not as hex text.
  out.set_trace_id(in.context.trace_id.data(), in.context.trace_id.size());
  out.set_span_id(in.context.span_id.data(), in.context.span_id.size());
  out.set_trace_state(in.context.trace_state);
  // An all-zero parent ID means there is no parent. The field then stays empty, which is how OTLP
  // marks a root span.
  if (std::any_of(in.parent_span_id.begin(), in.parent_span_id.end(),
                  [](uint8_t b) { return b != 0; })) {
    out.set_parent_span_id(in.parent_span_id.data(), in.parent_span_id.size());
  }
  out.set_name(in.name);
  out.set_kind(KindOf(in.kind));
  out.set_start_time_unix_nano(in.start_unix_nano);
  out.set_end_time_unix_nano(in.end_unix_nano);
  // The shared list may be absent. When present it comes first, followed by the span's own
  // attributes.
  if (in.shared_attributes) {
    AddAttributes(*in.shared_attributes, *out.mutable_attributes());
  }
  AddAttributes(in.attributes, *out.mutable_attributes());
  for (const SpanEvent& event : in.events) {
    trace::Span::Event* e = out.add_events();
    e->set_time_unix_nano(event.time_unix_nano);
    e->set_name(event.name);
    AddAttributes(event.attributes, *e->mutable_attributes());
  }
  out.set_dropped_events_count(in.dropped_events);
  out.mutable_status()->set_code(StatusOf(in.status));
  out.mutable_status()->set_message(in.status_message);
}

class OtlpExporter final : public SpanExporter {
 public:
  // Creating a channel does not connect yet, so an unreachable endpoint shows up as a failed
  // Export and not here. The connection is not encrypted.
  OtlpExporter(const std::string& endpoint, Resource resource,
               std::string scope)
      : stub_(collector::TraceService::NewStub(
            grpc::CreateChannel(endpoint, grpc::InsecureChannelCredentials()))),
        resource_(std::move(resource)),
        scope_(std::move(scope)) {}

  Status Export(std::span<const std::unique_ptr<SpanData>> batch,
                std::chrono::system_clock::time_point deadline) override {
    BuildExportRequest(batch, resource_, scope_, request_);
    // gRPC allows a ClientContext for a single call only, so unlike the messages it is made anew
    // each time.
    grpc::ClientContext context;
    context.set_deadline(deadline);
    const grpc::Status s = stub_->Export(&context, request_, &response_);
    if (!s.ok()) {
      // Carries the numeric code along with the text; a call that ran out of time reads "exporting
      // spans: gRPC status 4: ...".
      return Fail(fmt::format("exporting spans: gRPC status {}: {}",
                              static_cast<int>(s.error_code()),
                              s.error_message()));
    }
    return {};
  }

 private:
  const std::unique_ptr<collector::TraceService::Stub> stub_;
  const Resource resource_;
  const std::string scope_;
  // Reused by every export (the processor exports one batch at a time): a
  // cleared message keeps its nested messages and texts for the next batch.
  collector::ExportTraceServiceRequest request_;
  collector::ExportTraceServiceResponse response_;
};

}  // namespace

void BuildExportRequest(std::span<const std::unique_ptr<SpanData>> batch,
                        const Resource& resource, const std::string& scope,
                        collector::ExportTraceServiceRequest& request) {
  // Without this, the spans of the previous batch would be sent again. A batch of 3 gives one
  // ResourceSpans holding one ScopeSpans with 3 spans; an empty batch still gives both, with no
  // spans.
  request.Clear();
  trace::ResourceSpans* resource_spans = request.add_resource_spans();
  auto* resource_attributes =
      resource_spans->mutable_resource()->mutable_attributes();
  for (const auto& [key, value] : resource) {
    common::KeyValue* kv = resource_attributes->Add();
    kv->set_key(key);
    kv->mutable_value()->set_string_value(value);
  }
  trace::ScopeSpans* scope_spans = resource_spans->add_scope_spans();
  scope_spans->mutable_scope()->set_name(scope);
  scope_spans->mutable_spans()->Reserve(static_cast<int>(batch.size()));
  // Keeps the order of the batch. Each pointer is dereferenced, so none may be null.
  for (const std::unique_ptr<SpanData>& span : batch) {
    ConvertSpan(*span, *scope_spans->add_spans());
  }
}

std::unique_ptr<SpanExporter> NewOtlpExporter(const std::string& endpoint,
                                              const Resource& resource,
                                              const std::string& scope) {
  return std::make_unique<OtlpExporter>(endpoint, resource, scope);
}

}  // namespace cryptoengine::observability
