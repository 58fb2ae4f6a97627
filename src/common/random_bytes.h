// Cryptographically secure random bytes for identifiers that are drawn
// often (request and session IDs, trace and span IDs).
//
// Each thread draws OpenSSL's generator in 4 KiB blocks and hands them out in
// slices, so an identifier costs a copy, not a call into the generator (which
// takes locks and, in a thread's first call, sets up a generator of its own).
// Bytes are never handed out twice.
#ifndef CRYPTO_ENGINE_COMMON_RANDOM_BYTES_H_
#define CRYPTO_ENGINE_COMMON_RANDOM_BYTES_H_

#include <cstddef>
#include <cstdint>

namespace cryptoengine {

// Fills `out` with `size` random bytes. REQUIRES: size <= 4096.
void TakeRandomBytes(uint8_t* out, size_t size);

}  // namespace cryptoengine

#endif  // CRYPTO_ENGINE_COMMON_RANDOM_BYTES_H_
