/*
 * Derives call contexts and answers whether a call should stop. Each With* method copies the whole
 * context and changes one field, leaving the original untouched, while Err decides the outcome
 * from the stop token and the deadline. DeadlineAfter supplies time points on the same clock for
 * WithDeadline.
 */
#include "common/call_context.h"

#include <algorithm>
#include <memory>
#include <type_traits>
#include <utility>

namespace cryptoengine {
namespace {

template <size_t N>
bool AllZero(const std::array<uint8_t, N>& bytes) {
  // No early exit: the loop folds into a few wide loads.
  uint8_t any = 0;
  for (uint8_t b : bytes) any |= b;
  return any == 0;
}

template <size_t N>
std::string Hex(const std::array<uint8_t, N>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * N, '0');
  for (size_t i = 0; i < N; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0xf];
  }
  return out;
}

}  // namespace

bool SpanContext::IsValid() const {
  return !AllZero(trace_id) && !AllZero(span_id);
}
std::string SpanContext::TraceIDHex() const { return Hex(trace_id); }
std::string SpanContext::SpanIDHex() const { return Hex(span_id); }

CallContext CallContext::WithDeadline(Clock::time_point deadline) const {
  CallContext c = *this;
  // The default deadline is time_point::max(), so the first real one wins; a later one can only
  // shorten the time left.
  c.deadline_ = std::min(deadline_, deadline);
  return c;
}

CallContext CallContext::WithStopToken(std::stop_token stop) const {
  CallContext c = *this;
  c.stop_ = std::move(stop);
  return c;
}

CallContext CallContext::WithRequestID(std::string request_id) const {
  CallContext c = *this;
  c.request_id_ = std::make_shared<const std::string>(std::move(request_id));
  return c;
}

CallContext CallContext::WithSpan(SpanContext span) const {
  CallContext c = *this;
  c.span_ = std::move(span);
  return c;
}

const std::string& CallContext::NoRequestID() {
  // Allocated once and never destroyed, so references to it stay valid even while other static
  // objects are being torn down.
  static const std::string* const none = new std::string();
  return *none;
}

bool CallContext::Done() const { return !Err().has_value(); }

Status CallContext::Err() const {
  // Cancellation is looked at first, so a call that is both cancelled and late reports "context
  // canceled".
  if (stop_.stop_requested()) return Fail("context canceled");
  // A deadline of max() means none and also spares reading the clock.
  if (deadline_ != Clock::time_point::max() && Clock::now() >= deadline_) {
    return Fail("context deadline exceeded");
  }
  return {};
}

CallContext::Clock::time_point DeadlineAfter(std::chrono::nanoseconds d) {
  using Clock = CallContext::Clock;
  // With equal units, the comparisons and the sum below need no conversion.
  static_assert(std::is_same_v<Clock::duration, std::chrono::nanoseconds>);
  const Clock::time_point now = Clock::now();
  // Compares `d` with the time left rather than adding first, which could overflow. With a clock
  // ending at 100 and now at 30, a `d` of 80 exceeds the 70 left and gives max().
  if (d > d.zero() && d >= Clock::time_point::max() - now) {
    return Clock::time_point::max();
  }
  if (d < d.zero() && d <= Clock::time_point::min() - now) {
    return Clock::time_point::min();
  }
  return now + d;
}

}  // namespace cryptoengine
