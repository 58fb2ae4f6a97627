/*
 * Counts the slots in use under a mutex and parks callers past the cap on a condition variable
 * until a release or their own context wakes them.
 */
#include "service/inspection_slots.h"

#include <stop_token>

namespace cryptoengine::service {

Result<InspectionSlots::Slot> InspectionSlots::Acquire(const CallContext& ctx) {
  std::unique_lock lock(mu_);
  auto free = [this] { return in_use_ < max_; };
  std::stop_token stop = ctx.stop_token();
  bool got;
  if (ctx.deadline() == CallContext::Clock::time_point::max()) {
    got = freed_.wait(lock, stop, free);
  } else {
    got = freed_.wait_until(lock, stop, ctx.deadline(), free);
  }
  if (!got) {
    // The wait can time out while Err() still reports no error; the deadline text then stands in.
    Status done = ctx.Err();
    return Fail(done ? Error("context deadline exceeded") : done.error());
  }
  ++in_use_;
  return Slot(*this);
}

void InspectionSlots::Release() {
  {
    std::lock_guard lock(mu_);
    --in_use_;
  }
  freed_.notify_one();
}

}  // namespace cryptoengine::service
