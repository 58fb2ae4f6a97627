// Which spans are recorded and exported.
//
// Parent-based: a span whose parent (local or remote) is sampled is sampled,
// one whose parent is not sampled is not. A root span is sampled when the
// low 8 bytes of its trace ID, read as a big-endian unsigned integer, fall
// below fraction x 2^64: a fraction of 1 or more samples every root, 0 or
// less (or NaN) none. The decision depends on the trace ID alone, so every
// process of a trace decides the same.
#ifndef CRYPTO_ENGINE_OBSERVABILITY_SAMPLER_H_
#define CRYPTO_ENGINE_OBSERVABILITY_SAMPLER_H_

#include <array>
#include <cstdint>

#include "common/call_context.h"

namespace cryptoengine::observability {

class Sampler {
 public:
  static Sampler ParentBasedTraceIDRatio(double fraction);

  // Whether a span with this parent (invalid for a root) and trace ID is
  // sampled.
  bool ShouldSample(const SpanContext& parent,
                    const std::array<uint8_t, 16>& trace_id) const;

 private:
  Sampler(bool all, uint64_t bound) : all_(all), bound_(bound) {}

  bool all_;        // every root span
  uint64_t bound_;  // otherwise: roots whose low trace-ID bytes are below
};

}  // namespace cryptoengine::observability

#endif  // CRYPTO_ENGINE_OBSERVABILITY_SAMPLER_H_
