// Fresh 12-byte nonces from the cryptographically secure random source.
//
// Each thread draws random bytes for many nonces at once and hands them out
// 12 at a time, which makes a nonce about a hundred times cheaper than its
// own call to the source. A forked child never reuses its parent's bytes.
#ifndef CRYPTO_ENGINE_CRYPTO_RANDOM_NONCE_H_
#define CRYPTO_ENGINE_CRYPTO_RANDOM_NONCE_H_

#include <cstdint>
#include <span>

#include "common/error.h"

namespace cryptoengine::crypto {

inline constexpr size_t kNonceSize = 12;

// Fills `out` with random bytes never handed out before. Fails when the
// random source does.
Status RandomNonce(std::span<uint8_t, kNonceSize> out);

}  // namespace cryptoengine::crypto

#endif  // CRYPTO_ENGINE_CRYPTO_RANDOM_NONCE_H_
