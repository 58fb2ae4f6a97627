// Runs every served call inside the same frame, in this order:
//   1. request ID: the caller's "x-request-id" metadata, or a fresh UUID;
//   2. call logging: "finished call" (and "started call" for streams);
//   3. call metrics: started, messages received and sent, handled by code;
//   4. unary calls only: the time limit, the earlier of now + the configured
//      limit and the caller's own deadline; a limit too large for the clock
//      means no limit;
//   5. streams only: a place among the streams allowed to run at once; a
//      stream that finds none ends at once with RESOURCE_EXHAUSTED "too many
//      concurrent file streams (limit <n>)", before its handler runs.
// With caller authorization, a call its caller may not make ends
// PERMISSION_DENIED (see CallerAuthorization) before it queues or its handler
// runs; every call's "finished call" line then names its caller in
// peer.identity.
// With a gate (see CallAdmission), a call that begins while the server
// stops waits at it or is refused UNAVAILABLE before it queues or its
// handler runs; a stream never waits.
// With a tracer, before all of that, the call's server span: one per call
// (streams included), named "package.Service/Method", a child of the
// caller's "traceparent" when it sends a well-formed one, with the
// attributes rpc.system, rpc.service, rpc.method and rpc.grpc.status_code,
// a "message" event per message received and sent, and status OK or Error
// with the status message. The call's log lines carry its IDs.
// The handler gets a CallContext carrying all of it.
#ifndef CRYPTO_ENGINE_RPC_CALL_RUNNER_H_
#define CRYPTO_ENGINE_RPC_CALL_RUNNER_H_

#include <grpcpp/server_context.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "common/call_context.h"
#include "observability/logger.h"
#include "observability/tracer.h"
#include "rpc/call_admission.h"
#include "rpc/call_log.h"
#include "rpc/call_metrics.h"
#include "rpc/caller_authorization.h"
#include "rpc/concurrency_limit.h"

namespace cryptoengine::rpc {

// Adds the "message" event of message `id` (counted from 1 per direction)
// of `type` "RECEIVED" or "SENT" to a call's server span, at `at` (now when
// not given).
void RecordMessage(observability::TraceSpan& span, const char* type, int64_t id,
                   std::optional<observability::Timestamp> at = std::nullopt);

// Counts a stream's messages and writes its "started call" line at the
// first message event.
class StreamEvents {
 public:
  // Call as each read ends; `ok` is whether it gave a message.
  void Received(bool ok);
  // Call as each write ends; `ok` is whether it went out.
  void Sent(bool ok);

 private:
  friend class CallRunner;
  StreamEvents(const observability::SugaredLogger& logger,
               const CallContext& ctx, ServerMetrics::Method& metrics,
               const std::vector<observability::Field>& fields,
               std::chrono::steady_clock::time_point start,
               observability::TraceSpan* span)
      : logger_(logger),
        ctx_(ctx),
        metrics_(metrics),
        fields_(fields),
        start_(start),
        span_(span) {}
  void FirstEvent();

  const observability::SugaredLogger& logger_;
  const CallContext& ctx_;
  ServerMetrics::Method& metrics_;
  const std::vector<observability::Field>& fields_;
  const std::chrono::steady_clock::time_point start_;
  observability::TraceSpan* const span_;  // null without tracing
  int64_t received_ = 0;
  int64_t sent_ = 0;
  bool started_logged_ = false;
};

class CallRunner {
  // What a call carries from its start to its end.
  struct Frame {
    ServerMetrics::Method& metrics;
    CallContext ctx;
    const grpc::ServerContextBase& server_context;
    // Built when a log line needs them: at once for streams, at the end for
    // unary calls whose "finished call" line the level lets through.
    std::vector<observability::Field> fields;
    std::chrono::system_clock::time_point wall_start;
    std::chrono::steady_clock::time_point start;
    std::optional<observability::TraceSpan> span;  // with a tracer only
    // With caller authorization only: the caller's name.
    std::string caller;
    // Why the call ends before its handler runs; OK while it may run.
    grpc::Status refusal;
  };

 public:
  // `request_time_limit` of zero gives every unary call a deadline that has
  // already passed. `streams` and `tracer` (null: no tracing) must outlive
  // the runner, and so must `authorization` (null: every caller may call
  // every method) and `gate` (null: every call may run).
  CallRunner(observability::SugaredLogger logger, ServerMetrics& metrics,
             std::chrono::nanoseconds request_time_limit,
             ConcurrencyLimit& streams,
             const observability::KTracer* tracer = nullptr,
             const CallerAuthorization* authorization = nullptr,
             CallAdmission* gate = nullptr)
      : logger_(std::move(logger)),
        metrics_(metrics),
        request_time_limit_(request_time_limit),
        streams_(streams),
        tracer_(tracer),
        authorization_(authorization),
        gate_(gate) {}

  // One unary call, from its arrival to its end: StartUnary begins its
  // frame (request ID, counters, span, the time limit counted from now),
  // Run runs its handler at most once, End ends it with its status.
  class UnaryCall {
   public:
    UnaryCall(UnaryCall&&) = default;

    // The call's context: its deadline, its request ID and span, and its
    // cancellation (see Cancel).
    const CallContext& context() const { return ctx_; }
    CallContext::Clock::time_point deadline() const { return ctx_.deadline(); }

    // Runs `handler(const CallContext&) -> grpc::Status`, unless the call
    // is already over: DEADLINE_EXCEEDED "context deadline exceeded" once
    // its deadline has passed, CANCELLED "context canceled" once cancelled.
    template <typename Handler>
    grpc::Status Run(Handler&& handler) {
      if (grpc::Status over = Over(); !over.ok()) return over;
      return handler(ctx_);
    }

    // OK while the call may still run; otherwise PERMISSION_DENIED when its
    // caller may not make it, DEADLINE_EXCEEDED "context deadline exceeded"
    // or CANCELLED "context canceled".
    grpc::Status Over() const;

    // Cancels the call's context: a running handler sees it done.
    void Cancel() { cancel_.request_stop(); }

    // Passes the server's gate with `held` standing for the call (see
    // CallAdmission::Admit); kRun without a gate.
    CallAdmission::Verdict Admit(CallAdmission::Held* held) const {
      return runner_->Admit(held);
    }
    // Takes a held call back from the gate: true if it was held.
    bool Withdraw(CallAdmission::Held* held) const {
      return runner_->gate_ && runner_->gate_->Withdraw(held);
    }

    // Counts the call as handled with `status`, writes its "finished call"
    // line and ends its span. Call once, after Run or instead of it.
    void End(const grpc::Status& status);

   private:
    friend class CallRunner;
    UnaryCall(const CallRunner& runner, Frame frame);

    const CallRunner* runner_;
    Frame frame_;
    std::stop_source cancel_;
    CallContext ctx_;
  };

  UnaryCall StartUnary(const grpc::ServerContextBase& server_context,
                       std::string_view method) const;

  // One stream, from its arrival to its end: StartStream begins its frame
  // (request ID, counters, span) and takes its place among the streams
  // allowed to run at once; End ends it with its status.
  class StreamCall {
   public:
    StreamCall(const StreamCall&) = delete;
    StreamCall& operator=(const StreamCall&) = delete;

    // OK, or why the stream ends at once: its caller may not call it
    // (PERMISSION_DENIED), the server is stopping (UNAVAILABLE "service is
    // stopping"), or it found no place (RESOURCE_EXHAUSTED "too many
    // concurrent file streams (limit <n>)").
    const grpc::Status& admission() const { return admission_; }
    const CallContext& context() const { return frame_.ctx; }
    // Report each message here. Not thread-safe.
    StreamEvents& events() { return events_; }

    // Counts the call as handled with `status`, writes its "finished call"
    // line, ends its span and gives its place back. Call once.
    void End(const grpc::Status& status);

   private:
    friend class CallRunner;
    StreamCall(const CallRunner& runner, Frame frame);

    const CallRunner& runner_;
    Frame frame_;
    std::optional<ConcurrencyLimit::Slot> slot_;
    grpc::Status admission_;
    StreamEvents events_;
  };

  std::unique_ptr<StreamCall> StartStream(
      const grpc::ServerContextBase& server_context,
      std::string_view method) const;

 private:
  Frame Begin(const grpc::ServerContextBase& server_context,
              std::string_view method) const;
  // Ends the call's span at `span_end`, or now when not given.
  void End(
      Frame& frame, const grpc::Status& status,
      std::optional<observability::Timestamp> span_end = std::nullopt) const;
  static void MessageEvent(Frame& frame, const char* type,
                           std::optional<observability::Timestamp> at) {
    if (frame.span) RecordMessage(*frame.span, type, 1, at);
  }
  // Now, when the call's span records; nothing otherwise.
  static std::optional<observability::Timestamp> SpanEnd(const Frame& frame) {
    if (!frame.span || !frame.span->IsRecording()) return std::nullopt;
    return observability::Timestamp::clock::now();
  }
  CallContext::Clock::time_point UnaryDeadline(
      const grpc::ServerContextBase& server_context) const;
  grpc::Status TooManyStreams() const;
  CallAdmission::Verdict Admit(CallAdmission::Held* held) const {
    return gate_ ? gate_->Admit(held) : CallAdmission::Verdict::kRun;
  }

  const observability::SugaredLogger logger_;
  ServerMetrics& metrics_;
  const std::chrono::nanoseconds request_time_limit_;
  ConcurrencyLimit& streams_;
  const observability::KTracer* const tracer_;
  const CallerAuthorization* const authorization_;
  CallAdmission* const gate_;
};

}  // namespace cryptoengine::rpc

#endif  // CRYPTO_ENGINE_RPC_CALL_RUNNER_H_
