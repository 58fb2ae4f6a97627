/*
 * Joins the endings of a stream's receiving and sending sides into one status, and cancels a call
 * that outlives its deadline. Each side reports through Finish, WaitBoth blocks until both have,
 * and Outcome then picks the status. CancelAtDeadline keeps a task waiting beside the call until
 * its destructor ends it.
 */
#include "rpc/file_stream.h"

namespace cryptoengine::rpc {

void StreamSides::Finish(Side side, grpc::Status status, bool secondary) {
  std::lock_guard lock(mu_);
  const bool failed = !status.ok();
  if (side == Side::kReceiving) {
    receiving_done_ = true;
    receiving_failed_ = failed;
  } else {
    sending_done_ = true;
    sending_failed_ = failed;
  }
  if (failed) {
    std::optional<grpc::Status>& slot = secondary ? secondary_ : first_;
    // The first failure in each slot stands. Outcome prefers first_, so a secondary failure shows
    // only if no other was reported, whichever came earlier.
    if (!slot) slot = std::move(status);
  }
  changed_.notify_all();
}

void StreamSides::WaitBoth() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return receiving_done_ && sending_done_; });
}

grpc::Status StreamSides::Outcome() {
  std::lock_guard lock(mu_);
  if (first_) return *first_;
  if (secondary_) return *secondary_;
  return grpc::Status::OK;
}

grpc::Status SendFailed() {
  return grpc::Status(grpc::StatusCode::CANCELLED, "context canceled");
}

Result<CancelAtDeadline> CancelAtDeadline::Start(
    grpc::ServerContext* server_context,
    std::chrono::steady_clock::time_point deadline) {
  // The state lives on the heap so that the task's pointer to it stays valid when the
  // CancelAtDeadline object is moved.
  auto state = std::make_unique<State>();
  Result<std::thread> task = service::StartTask([server_context, deadline,
                                                 s = state.get()] {
    std::unique_lock lock(s->mu);
    // False means that the deadline passed with done still unset; a spurious wakeup just waits
    // again.
    if (!s->done_changed.wait_until(lock, deadline, [&] { return s->done; })) {
      server_context->TryCancel();
    }
  });
  if (!task) return Fail(task.error());
  return CancelAtDeadline(std::move(state), std::move(*task));
}

CancelAtDeadline::~CancelAtDeadline() {
  if (!task_.joinable()) return;  // moved from
  {
    std::lock_guard lock(state_->mu);
    state_->done = true;
  }
  state_->done_changed.notify_all();
  // Joining after the wakeup guarantees that the task no longer touches server_context or the
  // state once the destructor returns.
  task_.join();
}

}  // namespace cryptoengine::rpc
