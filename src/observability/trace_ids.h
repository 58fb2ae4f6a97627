// Identifiers of new traces and spans: uniformly spread 64-bit random words
// (the sampler reads a trace ID as a fraction), never all zero.
//
// Each thread draws them from its own fast generator (xoshiro256**), seeded
// from OpenSSL's secure generator when the thread first needs one, so a span
// start costs a few arithmetic steps, not a call into OpenSSL. IDs must be
// unique, not secret: they travel in the clear to collectors and peers.
#ifndef CRYPTO_ENGINE_OBSERVABILITY_TRACE_IDS_H_
#define CRYPTO_ENGINE_OBSERVABILITY_TRACE_IDS_H_

#include <array>
#include <cstdint>

namespace cryptoengine::observability {

std::array<uint8_t, 16> NewTraceID();
std::array<uint8_t, 8> NewSpanID();

}  // namespace cryptoengine::observability

#endif  // CRYPTO_ENGINE_OBSERVABILITY_TRACE_IDS_H_
