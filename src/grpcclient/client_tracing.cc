/*
 * Wraps each outbound call in a client span and sends that span's context to the server.
 * AttachSpan parks the parent span in the call's metadata under internal keys. When the initial
 * metadata is about to go out, the interceptor removes those entries, starts a child span and
 * writes the standard trace headers; when the status arrives, it records the outcome and ends the
 * span.
 */
#include "grpcclient/client_tracing.h"

#include <optional>
#include <string>
#include <string_view>

#include "observability/trace_context.h"

namespace cryptoengine::grpcclient {
namespace {

using grpc::experimental::ClientRpcInfo;
using grpc::experimental::InterceptionHookPoints;
using grpc::experimental::Interceptor;
using grpc::experimental::InterceptorBatchMethods;
using observability::SpanKind;
using observability::SpanStatus;

// Internal keys, separate from the standard headers, so the parent's context is not mistaken for
// the one to send.
constexpr char kAttachedTraceparentKey[] =
    "x-crypto-engine-attached-traceparent";
constexpr char kAttachedTracestateKey[] = "x-crypto-engine-attached-tracestate";

// Removes `key` from `metadata` and gives its value ("" when absent).
std::string Take(std::multimap<std::string, std::string>& metadata,
                 const char* key) {
  auto it = metadata.find(key);
  if (it == metadata.end()) return {};
  // Moved out before the erase, which destroys the entry.
  std::string value = std::move(it->second);
  metadata.erase(it);
  return value;
}

class TraceInterceptor final : public Interceptor {
 public:
  TraceInterceptor(const observability::KTracer& tracer, ClientRpcInfo* info)
      : tracer_(tracer) {
    std::string_view name = info->method();
    // "/pkg.Service/Method" becomes the span name "pkg.Service/Method".
    if (name.starts_with('/')) name.remove_prefix(1);
    name_ = name;
  }

  void Intercept(InterceptorBatchMethods* methods) override {
    using Hook = InterceptionHookPoints;
    if (methods->QueryInterceptionHookPoint(Hook::PRE_SEND_INITIAL_METADATA)) {
      Start(*methods->GetSendInitialMetadata());
    }
    // span_ is empty until the metadata hook has run, so a status that arrives without it is
    // passed on untouched.
    if (methods->QueryInterceptionHookPoint(Hook::POST_RECV_STATUS) && span_) {
      const grpc::Status& status = *methods->GetRecvStatus();
      if (span_->IsRecording()) {
        span_->SetAttribute({"rpc.grpc.status_code",
                             static_cast<int64_t>(status.error_code())});
        if (status.ok()) {
          span_->SetStatus(SpanStatus::kOk);
        } else {
          span_->SetStatus(SpanStatus::kError, status.error_message());
        }
      }
      // Ended whether or not the span records; only the attributes and status depend on that.
      span_->End();
    }
    methods->Proceed();
  }

 private:
  void Start(std::multimap<std::string, std::string>& metadata) {
    // Both entries are taken out even if they turn out not to parse, so neither is sent.
    const std::string traceparent = Take(metadata, kAttachedTraceparentKey);
    const std::string tracestate = Take(metadata, kAttachedTracestateKey);
    // An absent or malformed parent falls back to a default SpanContext and does not fail the
    // call.
    const SpanContext parent =
        observability::ParseTraceContext(traceparent, tracestate)
            .value_or(SpanContext());
    span_ = tracer_.Start(name_, parent, SpanKind::kClient);
    if (span_->IsRecording()) {
      // Splits the span name at the slash into service and method; without a slash the method is
      // empty.
      const size_t slash = name_.find('/');
      span_->SetAttribute({"rpc.system", "grpc"});
      span_->SetAttribute({"rpc.service", name_.substr(0, slash)});
      span_->SetAttribute({"rpc.method", slash == std::string::npos
                                             ? std::string()
                                             : name_.substr(slash + 1)});
    }
    const SpanContext& span = span_->context();
    // Erasing by key drops every existing value, so the server gets one traceparent, and it names
    // this span. Unlike a request ID, a header set by the caller does not win.
    metadata.erase(observability::kTraceparentHeader);
    metadata.erase(observability::kTracestateHeader);
    metadata.emplace(observability::kTraceparentHeader,
                     observability::FormatTraceparent(span));
    if (!span.trace_state.empty()) {
      metadata.emplace(observability::kTracestateHeader, span.trace_state);
    }
  }

  // Held by reference here and in the factory, so the tracer must outlive the channel.
  const observability::KTracer& tracer_;
  std::string name_;
  // Optional because the interceptor is created before the parent can be read from the metadata.
  std::optional<observability::TraceSpan> span_;
};

class TraceFactory final
    : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  explicit TraceFactory(const observability::KTracer& tracer)
      : tracer_(tracer) {}
  Interceptor* CreateClientInterceptor(ClientRpcInfo* info) override {
    return new TraceInterceptor(tracer_, info);
  }

 private:
  const observability::KTracer& tracer_;
};

}  // namespace

void AttachSpan(const SpanContext& span, grpc::ClientContext& client) {
  // Without a valid span nothing is attached, and the interceptor starts from the default parent.
  if (!span.IsValid()) return;
  client.AddMetadata(kAttachedTraceparentKey,
                     observability::FormatTraceparent(span));
  if (!span.trace_state.empty()) {
    client.AddMetadata(kAttachedTracestateKey, span.trace_state);
  }
}

std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>
TraceClientInterceptor(const observability::KTracer& tracer) {
  return std::make_unique<TraceFactory>(tracer);
}

}  // namespace cryptoengine::grpcclient
