/*
 * Checks the two halves of the sampling rule separately: root spans through a table of fractions
 * and trace IDs around the bound, and child spans through parents with the flag set either way.
 */
#include "observability/sampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace cryptoengine::observability {
namespace {

// A trace ID whose low 8 bytes are `low` (big-endian); the high bytes are
// set so that only the low half can decide.
std::array<uint8_t, 16> TraceIDWithLow(uint64_t low) {
  std::array<uint8_t, 16> id;
  id.fill(0xff);
  for (int i = 15; i >= 8; --i) {
    id[i] = static_cast<uint8_t>(low & 0xff);
    low >>= 8;
  }
  return id;
}

// Both IDs are filled with non-zero bytes so that the context counts as a real parent, not as a
// missing one.
SpanContext Parent(bool sampled) {
  SpanContext parent;
  parent.trace_id.fill(1);
  parent.span_id.fill(2);
  parent.sampled = sampled;
  return parent;
}

TEST(SamplerTest, RootSpansSampledWhenLowTraceIDBytesFallBelowFraction) {
  constexpr uint64_t kHalf = uint64_t{1} << 63;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double fraction;
    uint64_t low;
    bool sampled;
  };
  // The bound is fraction x 2^64, so 0.5 gives 2^63 and 0.25 gives 2^62. The largest double below
  // 1 is 1 - 2^-53, whose bound is 2^64 - 2048; UINT64_MAX - 4096 still falls below it.
  const Case cases[] = {
      {0.5, kHalf - 1, true},
      {0.5, kHalf, false},  // the bound itself is outside
      {0.5, 0, true},
      {0.25, kHalf / 2 - 1, true},
      {0.25, kHalf / 2, false},
      {1.0, UINT64_MAX, true},
      {7.0, UINT64_MAX, true},
      {std::nextafter(1.0, 0.0), UINT64_MAX - 4096, true},
      {0.0, 0, false},
      {-1.0, 0, false},
      {nan, 0, false},
      {1e-300, 0, false},  // bound rounds to 0: nothing below it
  };
  for (const Case& c : cases) {
    const Sampler sampler = Sampler::ParentBasedTraceIDRatio(c.fraction);
    EXPECT_EQ(sampler.ShouldSample(SpanContext(), TraceIDWithLow(c.low)),
              c.sampled)
        << "fraction " << c.fraction << " low " << c.low;
  }
}

TEST(SamplerTest, ChildrenFollowTheirParentWhateverTheFraction) {
  for (double fraction : {0.0, 0.5, 1.0}) {
    const Sampler sampler = Sampler::ParentBasedTraceIDRatio(fraction);
    // At fraction 0.5 a root with these low bytes would get the opposite answer in both checks, so
    // only the parent's flag can explain the results.
    EXPECT_TRUE(sampler.ShouldSample(Parent(true), TraceIDWithLow(UINT64_MAX)))
        << fraction;
    EXPECT_FALSE(sampler.ShouldSample(Parent(false), TraceIDWithLow(0)))
        << fraction;
  }
}

}  // namespace
}  // namespace cryptoengine::observability
