#include "rpc/call_runner.h"

#include <fmt/format.h>

#include "observability/trace_context.h"

namespace cryptoengine::rpc {

using Clock = std::chrono::steady_clock;
using observability::SpanKind;
using observability::SpanStatus;

namespace {

// The caller's span from its "traceparent" and "tracestate" metadata (all
// tracestate values, joined); no span when it sent none or a malformed one.
SpanContext RemoteParent(const grpc::ServerContextBase& server_context) {
  const auto& metadata = server_context.client_metadata();
  const auto parent = metadata.find(observability::kTraceparentHeader);
  if (parent == metadata.end()) return {};
  std::string state;
  const auto [begin, end] =
      metadata.equal_range(observability::kTracestateHeader);
  for (auto it = begin; it != end; ++it) {
    if (!state.empty()) state.push_back(',');
    state.append(it->second.data(), it->second.size());
  }
  return observability::ParseTraceContext(
             std::string_view(parent->second.data(), parent->second.size()),
             state)
      .value_or(SpanContext());
}

}  // namespace

void RecordMessage(observability::TraceSpan& span, const char* type, int64_t id,
                   std::optional<observability::Timestamp> at) {
  if (!span.IsRecording()) return;
  span.AddEvent("message", {{"message.type", type}, {"message.id", id}}, at);
}

void StreamEvents::Received(bool ok) {
  if (ok) {
    metrics_.MessageReceived();
    if (span_) RecordMessage(*span_, "RECEIVED", ++received_);
  }
  FirstEvent();
}

void StreamEvents::Sent(bool ok) {
  if (ok) {
    metrics_.MessageSent();
    if (span_) RecordMessage(*span_, "SENT", ++sent_);
  }
  FirstEvent();
}

void StreamEvents::FirstEvent() {
  if (started_logged_) return;
  started_logged_ = true;
  if (logger_.Level() > observability::LogLevel::kInfo) return;
  std::vector<observability::Field> fields = fields_;
  fields.push_back({"grpc.duration_ms", DurationMs(Clock::now() - start_)});
  // The transport cannot tell a failed read from the end of the
  // stream, which is how a first event normally fails: both count as OK.
  logger_.InfowCtx(ctx_, "started call", fields);
}

CallRunner::Frame CallRunner::Begin(const grpc::ServerContextBase& server_context,
                                    std::string_view method) const {
  // One reading of the wall clock is the call's start for the log and for
  // its span.
  const std::chrono::system_clock::time_point wall_start =
      std::chrono::system_clock::now();
  ServerMetrics::Method& metrics = metrics_.ForMethod(method);
  const MethodInfo& info = metrics.info();
  std::optional<observability::TraceSpan> span;
  if (tracer_ != nullptr) {
    span = tracer_->Start(info.full_name, RemoteParent(server_context),
                          SpanKind::kServer, {}, wall_start);
    span->SetSharedAttributes(info.span_attributes);
  }
  metrics.Started();
  // The span goes in first, while the context has nothing to share: adding
  // it to a context that holds the request ID would copy that reference.
  CallContext ctx;
  if (span) ctx = ctx.WithSpan(span->context());
  ctx = ctx.WithRequestID(RequestIDOf(server_context));
  std::string caller;
  grpc::Status refusal;
  if (authorization_ != nullptr) {
    CallerAuthorization::Decision decision =
        authorization_->Check(server_context, info.full_name);
    caller = std::move(decision.name);
    refusal = std::move(decision.status);
  }
  return Frame{
      metrics,           std::move(ctx), server_context,  {},
      wall_start,        Clock::now(),   std::move(span), std::move(caller),
      std::move(refusal)};
}

void CallRunner::End(Frame& frame, const grpc::Status& status,
                     std::optional<observability::Timestamp> span_end) const {
  frame.metrics.Handled(status.error_code());
  if (FinishedCallLogged(logger_, status.error_code())) {
    if (frame.fields.empty()) {
      frame.fields = CallFields(frame.metrics.info(), frame.server_context,
                                frame.wall_start);
    }
    if (!frame.caller.empty()) {
      frame.fields.push_back({"peer.identity", frame.caller});
    }
    LogFinishedCall(logger_, frame.ctx, std::move(frame.fields), status,
                    Clock::now() - frame.start);
  }
  if (frame.span && frame.span->IsRecording()) {
    frame.span->SetAttribute(
        {"rpc.grpc.status_code", static_cast<int64_t>(status.error_code())});
    if (status.ok()) {
      frame.span->SetStatus(SpanStatus::kOk);
    } else {
      frame.span->SetStatus(SpanStatus::kError, status.error_message());
    }
    frame.span->End(span_end);
  }
}

CallContext::Clock::time_point CallRunner::UnaryDeadline(
    const grpc::ServerContextBase& server_context) const {
  Clock::time_point deadline = DeadlineAfter(request_time_limit_);
  const auto caller = server_context.deadline();
  if (caller != std::chrono::system_clock::time_point::max()) {
    const auto now = std::chrono::system_clock::now();
    // A caller's deadline that has passed is the same as one at `now`.
    const std::chrono::nanoseconds remaining =
        caller > now ? std::chrono::nanoseconds(caller - now)
                     : std::chrono::nanoseconds(0);
    deadline = std::min(deadline, DeadlineAfter(remaining));
  }
  return deadline;
}

CallRunner::UnaryCall CallRunner::StartUnary(
    const grpc::ServerContextBase& server_context,
    std::string_view method) const {
  Frame frame = Begin(server_context, method);
  frame.metrics.MessageReceived();
  // The request arrived with the call, and the response goes as it ends:
  // the span's start and end times serve for both message events.
  MessageEvent(frame, "RECEIVED", frame.wall_start);
  return UnaryCall(*this, std::move(frame));
}

CallRunner::UnaryCall::UnaryCall(const CallRunner& runner, Frame frame)
    : runner_(&runner),
      frame_(std::move(frame)),
      ctx_(frame_.ctx.WithDeadline(runner.UnaryDeadline(frame_.server_context))
               .WithStopToken(cancel_.get_token())) {}

grpc::Status CallRunner::UnaryCall::Over() const {
  if (!frame_.refusal.ok()) return frame_.refusal;
  // gRPC cancels a call at its caller's deadline, which may come a moment
  // before the same deadline on this process's clock: that cancellation is
  // the deadline's.
  if (CallContext::Clock::now() >= ctx_.deadline() ||
      frame_.server_context.deadline() <= std::chrono::system_clock::now()) {
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                        "context deadline exceeded");
  }
  if (cancel_.stop_requested()) {
    return grpc::Status(grpc::StatusCode::CANCELLED, "context canceled");
  }
  return grpc::Status::OK;
}

void CallRunner::UnaryCall::End(const grpc::Status& status) {
  const std::optional<observability::Timestamp> end = SpanEnd(frame_);
  if (status.ok()) {
    frame_.metrics.MessageSent();
    MessageEvent(frame_, "SENT", end);
  }
  runner_->End(frame_, status, end);
}

std::unique_ptr<CallRunner::StreamCall> CallRunner::StartStream(
    const grpc::ServerContextBase& server_context,
    std::string_view method) const {
  Frame frame = Begin(server_context, method);
  // A stream never waits at the gate.
  if (frame.refusal.ok() &&
      Admit(nullptr) == CallAdmission::Verdict::kRefused) {
    frame.refusal = CallAdmission::Refused();
  }
  // A stream's "started call" line needs them in any case.
  frame.fields =
      CallFields(frame.metrics.info(), server_context, frame.wall_start);
  return std::unique_ptr<StreamCall>(new StreamCall(*this, std::move(frame)));
}

CallRunner::StreamCall::StreamCall(const CallRunner& runner, Frame frame)
    : runner_(runner),
      frame_(std::move(frame)),
      slot_(frame_.refusal.ok() ? runner.streams_.TryEnter() : std::nullopt),
      admission_(!frame_.refusal.ok() ? frame_.refusal
                 : slot_              ? grpc::Status::OK
                                      : runner.TooManyStreams()),
      events_(runner.logger_, frame_.ctx, frame_.metrics, frame_.fields,
              frame_.start, frame_.span ? &*frame_.span : nullptr) {}

void CallRunner::StreamCall::End(const grpc::Status& status) {
  runner_.End(frame_, status);
  slot_.reset();
}

grpc::Status CallRunner::TooManyStreams() const {
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                      fmt::format("too many concurrent file streams (limit {})",
                                  streams_.max()));
}

}  // namespace cryptoengine::rpc
