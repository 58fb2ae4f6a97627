// What every operation knows about the call it serves: its deadline, its
// cancellation, its request ID and the trace span it runs in.
//
// A CallContext is a small immutable value; the With* operations return a
// derived copy, so a context handed down a call chain can be narrowed (a
// shorter deadline, a child span) without affecting the caller's. Copies
// share the request ID rather than duplicate it.
#ifndef CRYPTO_ENGINE_COMMON_CALL_CONTEXT_H_
#define CRYPTO_ENGINE_COMMON_CALL_CONTEXT_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "common/error.h"

namespace cryptoengine {

// Identifies a trace span; all-zero identifiers mean "no span".
struct SpanContext {
  std::array<uint8_t, 16> trace_id{};
  std::array<uint8_t, 8> span_id{};
  bool sampled = false;
  // The vendor entries that travel with the trace ("tracestate"), as received.
  std::string trace_state;

  // True when both identifiers are set (not all zero).
  bool IsValid() const;
  std::string TraceIDHex() const;  // 32 lower-case hex digits
  std::string SpanIDHex() const;   // 16 lower-case hex digits
};

class CallContext {
 public:
  using Clock = std::chrono::steady_clock;

  // No deadline, never cancelled, no request ID, no span.
  CallContext() = default;

  // Clock::time_point::max() when there is no deadline.
  Clock::time_point deadline() const { return deadline_; }
  const std::stop_token& stop_token() const { return stop_; }
  const std::string& request_id() const {
    return request_id_ ? *request_id_ : NoRequestID();
  }
  const SpanContext& span() const { return span_; }

  // The earlier of the current deadline and `deadline`.
  CallContext WithDeadline(Clock::time_point deadline) const;
  // Cancelled when `stop` is requested; replaces any earlier token.
  CallContext WithStopToken(std::stop_token stop) const;
  CallContext WithRequestID(std::string request_id) const;
  CallContext WithSpan(SpanContext span) const;

  // True once the call is cancelled or its deadline has passed.
  bool Done() const;
  // Why the call is done: "context canceled" or "context deadline exceeded";
  // success while it is not.
  Status Err() const;

 private:
  static const std::string& NoRequestID();

  Clock::time_point deadline_ = Clock::time_point::max();
  std::stop_token stop_;
  std::shared_ptr<const std::string> request_id_;  // null: none
  SpanContext span_;
};

// The time point `d` from now on CallContext::Clock, saturating at the
// clock's ends: a limit too large for the clock gives time_point::max() (no
// deadline), never a point that wrapped into the past.
CallContext::Clock::time_point DeadlineAfter(std::chrono::nanoseconds d);

}  // namespace cryptoengine

#endif  // CRYPTO_ENGINE_COMMON_CALL_CONTEXT_H_
