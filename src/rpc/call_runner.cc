#include "rpc/call_runner.h"

#include <fmt/format.h>

namespace cryptoengine::rpc {

using Clock = std::chrono::steady_clock;

void StreamEvents::Received(bool ok) {
  if (ok) metrics_.MessageReceived();
  FirstEvent();
}

void StreamEvents::Sent(bool ok) {
  if (ok) metrics_.MessageSent();
  FirstEvent();
}

void StreamEvents::FirstEvent() {
  if (started_logged_) return;
  started_logged_ = true;
  std::vector<observability::Field> fields = fields_;
  fields.push_back({"grpc.duration_ms", DurationMs(Clock::now() - start_)});
  // The synchronous API cannot tell a failed read from the end of the
  // stream, which is how a first event normally fails: both count as OK.
  logger_.InfowCtx(ctx_, "started call", fields);
}

CallRunner::Frame CallRunner::Begin(const grpc::ServerContext& server_context,
                                    std::string_view method) const {
  ServerMetrics::Method& metrics = metrics_.ForMethod(method);
  metrics.Started();
  return Frame{
      metrics,
      CallContext().WithRequestID(RequestIDOf(server_context)),
      CallFields(metrics.info(), server_context,
                 std::chrono::system_clock::now()),
      Clock::now(),
  };
}

void CallRunner::End(const Frame& frame, const grpc::Status& status) const {
  frame.metrics.Handled(status.error_code());
  LogFinishedCall(logger_, frame.ctx, frame.fields, status,
                  Clock::now() - frame.start);
}

CallContext::Clock::time_point CallRunner::UnaryDeadline(
    const grpc::ServerContext& server_context) const {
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

grpc::Status CallRunner::TooManyStreams() const {
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                      fmt::format("too many concurrent file streams (limit {})",
                                  streams_.max()));
}

}  // namespace cryptoengine::rpc
