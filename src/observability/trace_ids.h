// Identifiers of new traces and spans, drawn from a cryptographically secure
// random source (TakeRandomBytes), never all zero.
#ifndef CRYPTO_ENGINE_OBSERVABILITY_TRACE_IDS_H_
#define CRYPTO_ENGINE_OBSERVABILITY_TRACE_IDS_H_

#include <array>
#include <cstdint>

namespace cryptoengine::observability {

std::array<uint8_t, 16> NewTraceID();
std::array<uint8_t, 8> NewSpanID();

}  // namespace cryptoengine::observability

#endif  // CRYPTO_ENGINE_OBSERVABILITY_TRACE_IDS_H_
