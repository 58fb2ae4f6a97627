// Random (version 4) UUIDs in their 36-character lower-case canonical text.
#ifndef CRYPTO_ENGINE_COMMON_UUID_H_
#define CRYPTO_ENGINE_COMMON_UUID_H_

#include <string>

namespace cryptoengine {

// A fresh UUID v4 from the cryptographically secure random source
// (TakeRandomBytes), e.g. "3f2b8c1e-9d4a-4f6b-8e2c-1a7d5b9c0e3f".
std::string NewUUID();

}  // namespace cryptoengine

#endif  // CRYPTO_ENGINE_COMMON_UUID_H_
