// Identifiers of new traces and spans, drawn from a cryptographically secure
// random source (OpenSSL's), never all zero.
//
// Each thread draws random bytes in blocks and hands them out in slices, so
// a span start costs a copy, not a call into the random generator.
#ifndef CRYPTO_ENGINE_OBSERVABILITY_TRACE_IDS_H_
#define CRYPTO_ENGINE_OBSERVABILITY_TRACE_IDS_H_

#include <array>
#include <cstdint>

namespace cryptoengine::observability {

std::array<uint8_t, 16> NewTraceID();
std::array<uint8_t, 8> NewSpanID();

}  // namespace cryptoengine::observability

#endif  // CRYPTO_ENGINE_OBSERVABILITY_TRACE_IDS_H_
