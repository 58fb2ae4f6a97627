// The signature of a client session: SHA-256 over the session ID, the user
// ID and the 32-byte ECDH shared secret, directly concatenated (no
// separators, no length prefixes). The service signs each session it
// creates with it; the client checks the session it receives the same way.
#ifndef CRYPTO_ENGINE_CRYPTO_SESSION_SIGNATURE_H_
#define CRYPTO_ENGINE_CRYPTO_SESSION_SIGNATURE_H_

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace cryptoengine::crypto {

inline constexpr size_t kSessionSignatureSize = 32;

std::array<uint8_t, kSessionSignatureSize> SessionSignature(
    std::string_view session_id, std::string_view user_id,
    std::span<const uint8_t> shared_secret);

}  // namespace cryptoengine::crypto

#endif  // CRYPTO_ENGINE_CRYPTO_SESSION_SIGNATURE_H_
