// A cap on the inspections in progress at once. Each holds its opened
// content (as large as a message) until the DLP adapter has taken it, so
// with the adapter slow the cap, not the traffic, bounds that memory.
//
// A call past the cap waits for a slot, queued rather than refused, until
// one frees or its context ends (deadline passed or call cancelled); it then
// fails with the context's error. Safe for concurrent use.
#ifndef CRYPTO_ENGINE_SERVICE_INSPECTION_SLOTS_H_
#define CRYPTO_ENGINE_SERVICE_INSPECTION_SLOTS_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

#include "common/call_context.h"
#include "common/error.h"

namespace cryptoengine::service {

class InspectionSlots {
 public:
  // REQUIRES: max > 0.
  explicit InspectionSlots(int64_t max) : max_(max) {}

  InspectionSlots(const InspectionSlots&) = delete;
  InspectionSlots& operator=(const InspectionSlots&) = delete;

  // Holds one slot until destroyed.
  class Slot {
   public:
    explicit Slot(InspectionSlots& slots) : slots_(&slots) {}
    Slot(Slot&& other) noexcept
        : slots_(std::exchange(other.slots_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (slots_ != nullptr) slots_->Release();
    }

   private:
    InspectionSlots* slots_;
  };

  // A slot, once one is free; the context's error if it ends first.
  Result<Slot> Acquire(const CallContext& ctx);

 private:
  void Release();

  const int64_t max_;
  std::mutex mu_;
  std::condition_variable_any freed_;
  int64_t in_use_ = 0;  // guarded by mu_
};

}  // namespace cryptoengine::service

#endif  // CRYPTO_ENGINE_SERVICE_INSPECTION_SLOTS_H_
