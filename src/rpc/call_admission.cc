/*
 * Holds, refuses or lets through calls according to one state that only moves forward, from open
 * to closed to released. Admit files a call in held_ while the gate is closed; Withdraw and
 * Release compete to take it out. Whichever clears the call's held_ flag under mu_ settles its
 * fate, so a call is not both withdrawn and refused.
 */
#include "rpc/call_admission.h"

#include <algorithm>
#include <thread>

namespace cryptoengine::rpc {

grpc::Status CallAdmission::Refused() {
  return grpc::Status(grpc::StatusCode::UNAVAILABLE, "service is stopping");
}

CallAdmission::Verdict CallAdmission::Admit(Held* call) {
  std::lock_guard lock(mu_);
  // Stamped before the verdict, so refused and held calls also put off WaitQuiet.
  last_begun_ = Clock::now();
  if (state_ == State::kOpen) return Verdict::kRun;
  if (state_ == State::kReleased || call == nullptr) return Verdict::kRefused;
  call->held_ = true;
  call->at_ = held_.insert(held_.end(), call);
  return Verdict::kHeld;
}

bool CallAdmission::Withdraw(Held* call) {
  std::lock_guard lock(mu_);
  if (!call->held_) return false;
  call->held_ = false;
  held_.erase(call->at_);
  return true;
}

void CallAdmission::Close() {
  std::lock_guard lock(mu_);
  if (state_ == State::kOpen) state_ = State::kClosed;
}

void CallAdmission::WaitQuiet(Clock::duration quiet, Clock::duration limit) {
  const Clock::time_point give_up = Clock::now() + limit;
  while (true) {
    Clock::time_point quiet_from;
    {
      std::lock_guard lock(mu_);
      quiet_from = last_begun_ + quiet;
    }
    const Clock::time_point now = Clock::now();
    if (quiet_from <= now || give_up <= now) return;
    std::this_thread::sleep_until(std::min(quiet_from, give_up));
  }
}

void CallAdmission::Release() {
  std::list<Held*> held;
  {
    std::lock_guard lock(mu_);
    state_ = State::kReleased;
    held.swap(held_);
    // Clearing the flags under the lock makes a later Withdraw return false instead of erasing
    // from a list being walked.
    for (Held* call : held) call->held_ = false;
  }
  // Runs without mu_, so a Refuse that calls back into the gate does not deadlock.
  for (Held* call : held) call->Refuse();
}

}  // namespace cryptoengine::rpc
