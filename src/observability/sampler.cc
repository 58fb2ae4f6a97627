/*
 * Decides whether a trace is sampled: a valid parent's decision is kept, otherwise part of the
 * trace id is compared with a bound set from the fraction.
 */
#include "observability/sampler.h"

namespace cryptoengine::observability {

Sampler Sampler::ParentBasedTraceIDRatio(double fraction) {
  constexpr double kTwoTo64 = 18446744073709551616.0;
  if (fraction >= 1) return Sampler(true, 0);
  if (!(fraction > 0)) return Sampler(false, 0);  // also NaN
  // Rounding can carry a fraction just below 1 up to 2^64 itself.
  const double bound = fraction * kTwoTo64;
  if (bound >= kTwoTo64) return Sampler(true, 0);
  // A fraction of 0.25 gives 2^62, a quarter of the range of low.
  return Sampler(false, static_cast<uint64_t>(bound));
}

bool Sampler::ShouldSample(const SpanContext& parent,
                           const std::array<uint8_t, 16>& trace_id) const {
  if (parent.IsValid()) return parent.sampled;
  if (all_) return true;
  uint64_t low = 0;
  for (size_t i = 8; i < 16; ++i) low = (low << 8) | trace_id[i];
  return low < bound_;
}

}  // namespace cryptoengine::observability
