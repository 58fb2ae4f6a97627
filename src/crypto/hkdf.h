// HKDF (RFC 5869) with SHA-256.
#ifndef CRYPTO_ENGINE_CRYPTO_HKDF_H_
#define CRYPTO_ENGINE_CRYPTO_HKDF_H_

#include <cstdint>
#include <span>

#include "common/error.h"

namespace cryptoengine::crypto {

// Fills `out` with key material derived from `ikm`. An empty `salt` means
// the default salt of 32 zero bytes. Fails when `out` is longer than
// 255 * 32 bytes or the library fails; `out` then holds nothing usable.
Status HkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                  std::span<const uint8_t> info, std::span<uint8_t> out);

}  // namespace cryptoengine::crypto

#endif  // CRYPTO_ENGINE_CRYPTO_HKDF_H_
