// ContextTicker: looks at a call's context while a loop works through caller
// input, often enough to stop near the call's deadline and rarely enough
// that reading the clock costs nothing measurable.
//
// The loop counts its work with Tick; the context is looked at on the first
// Tick and then each time the count passes another `interval` units. Once
// the context is done every later Tick fails with its error.
//
// A ticker belongs to one loop on one thread; it keeps a reference to `ctx`.
#ifndef CRYPTO_ENGINE_COMMON_CONTEXT_TICKER_H_
#define CRYPTO_ENGINE_COMMON_CONTEXT_TICKER_H_

#include <cstdint>

#include "common/call_context.h"
#include "common/error.h"

namespace cryptoengine {

class ContextTicker {
 public:
  ContextTicker(const CallContext& ctx, uint64_t interval)
      : ctx_(ctx), interval_(interval) {}

  // Counts `units` of work; the context's error ("context canceled",
  // "context deadline exceeded") once it is done.
  Status Tick(uint64_t units = 1) {
    done_ += units;
    if (done_ < next_look_) return {};
    next_look_ = done_ + interval_;
    return ctx_.Err();
  }

 private:
  const CallContext& ctx_;
  const uint64_t interval_;
  uint64_t done_ = 0;
  uint64_t next_look_ = 0;
};

}  // namespace cryptoengine

#endif  // CRYPTO_ENGINE_COMMON_CONTEXT_TICKER_H_
