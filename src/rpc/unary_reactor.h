// Unary calls on gRPC's callback API: a call is a task, not a thread.
//
// ServeUnary begins the call's frame on arrival (see CallRunner) and hands
// the call to the call queue, which runs its handler on a worker, or at
// once on the receiving thread when the queue is idle (RunOrSubmit); the
// call finishes with the handler's status. It never runs its handler when:
//   - its caller may not make it: PERMISSION_DENIED, before it queues;
//   - it begins while the server stops: it waits at the server's gate and
//     ends UNAVAILABLE "service is stopping" (see CallAdmission);
//   - the queue refuses it: RESOURCE_EXHAUSTED with the queue's text;
//   - its time limit passes while it waits: DEADLINE_EXCEEDED "context
//     deadline exceeded";
//   - its caller cancels it while it waits: CANCELLED "context canceled".
// A caller that cancels a running call cancels the handler's context.
#ifndef CRYPTO_ENGINE_RPC_UNARY_REACTOR_H_
#define CRYPTO_ENGINE_RPC_UNARY_REACTOR_H_

#include <grpcpp/server_context.h>
#include <grpcpp/support/server_callback.h>

#include <cstdint>
#include <string_view>
#include <utility>

#include "rpc/call_queue.h"
#include "rpc/call_runner.h"

namespace cryptoengine::rpc {

// The reactor of one unary call; it deletes itself when gRPC is done with
// the call. Exactly one of Run, Expire, a refusal (by the queue or the
// gate) and a withdrawal on cancellation finishes it.
template <typename Handler>
class UnaryReactor final : public grpc::ServerUnaryReactor,
                           private CallQueue::Task,
                           private CallAdmission::Held {
 public:
  UnaryReactor(CallRunner::UnaryCall call, CallQueue& queue, Handler handler)
      : call_(std::move(call)), queue_(queue), handler_(std::move(handler)) {}

  // Queues the call, or finishes it at once when it may not run (see
  // CallRunner::UnaryCall::Over) or the queue refuses it.
  void Submit(int64_t request_bytes) {
    if (grpc::Status over = call_.Over(); !over.ok()) {
      Finish(std::move(over));
      return;
    }
    switch (call_.Admit(this)) {
      case CallAdmission::Verdict::kRun:
        break;
      case CallAdmission::Verdict::kHeld:
        return;
      case CallAdmission::Verdict::kRefused:
        Refuse();
        return;
    }
    Status queued = queue_.RunOrSubmit(this, request_bytes, call_.deadline());
    if (!queued) {
      Finish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                          queued.error().message()));
    }
  }

 private:
  void Run() override { Finish(call_.Run(handler_)); }
  void Expire() override { FinishUnrun(); }
  void Refuse() override { Finish(CallAdmission::Refused()); }

  void OnCancel() override {
    call_.Cancel();
    if (queue_.Withdraw(this) || call_.Withdraw(this)) FinishUnrun();
  }
  void OnDone() override { delete this; }

  // Expired calls are past their deadline, withdrawn ones cancelled.
  void FinishUnrun() { Finish(call_.Over()); }

  // The last thing done with the call: gRPC may delete the reactor as soon
  // as the status is handed over.
  void Finish(grpc::Status status) {
    call_.End(status);
    grpc::ServerUnaryReactor::Finish(std::move(status));
  }

  CallRunner::UnaryCall call_;
  CallQueue& queue_;
  Handler handler_;
};

// Serves one unary call of `method` whose request holds `request_bytes`;
// `handler(const CallContext&) -> grpc::Status` fills the response.
template <typename Handler>
grpc::ServerUnaryReactor* ServeUnary(const CallRunner& calls, CallQueue& queue,
                                     grpc::CallbackServerContext* context,
                                     std::string_view method,
                                     int64_t request_bytes, Handler&& handler) {
  auto* reactor = new UnaryReactor<std::decay_t<Handler>>(
      calls.StartUnary(*context, method), queue,
      std::forward<Handler>(handler));
  reactor->Submit(request_bytes);
  return reactor;
}

}  // namespace cryptoengine::rpc

#endif  // CRYPTO_ENGINE_RPC_UNARY_REACTOR_H_
