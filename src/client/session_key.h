// The client's side of a session: its P-256 key pair, the CreateSession
// request that carries the public half, and the check and key derivation of
// the session the service returns.
//
// The session key is derived exactly as the service derives it: ECDH of the
// client's private key with the service's ephemeral public key
// (`public_key_encrypted`), then the Scrambler of that shared secret
// (HKDF-SHA-256, no salt, empty info). The returned Scrambler opens and
// seals values and "v2" streams under the session key.
//
// Immutable after construction; safe for concurrent use.
#ifndef CRYPTO_ENGINE_CLIENT_SESSION_KEY_H_
#define CRYPTO_ENGINE_CLIENT_SESSION_KEY_H_

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/error.h"
#include "crypto/p256.h"
#include "crypto/scrambler.h"
#include "proto/grpc/crypto_engine_service.pb.h"

namespace cryptoengine::client {

inline constexpr size_t kPrivateKeySize = crypto::kP256SharedSecretSize;

// A private key as 32 big-endian bytes; wiped when destroyed.
class PrivateKeyBytes {
 public:
  PrivateKeyBytes() = default;
  PrivateKeyBytes(const PrivateKeyBytes&) = delete;
  PrivateKeyBytes& operator=(const PrivateKeyBytes&) = delete;
  ~PrivateKeyBytes();

  std::span<const uint8_t, kPrivateKeySize> bytes() const { return bytes_; }
  std::span<uint8_t, kPrivateKeySize> mutable_bytes() { return bytes_; }

 private:
  std::array<uint8_t, kPrivateKeySize> bytes_{};
};

class SessionKey {
 public:
  // A fresh key pair from the secure random source.
  static Result<SessionKey> Generate();

  // The key saved by PrivateKey. Fails with "reading private key: %w" for
  // bytes that are no P-256 scalar.
  static Result<SessionKey> FromPrivateKey(std::span<const uint8_t> scalar);

  // The request for a session of `user_id` bound to this key.
  Result<qm_crypto_engine::CreateSessionRequest> NewCreateSessionRequest(
      const std::string& user_id) const;

  // Writes the private key, for a session saved to be used later.
  Status PrivateKey(PrivateKeyBytes& out) const;

  // The session key of `session`, after checking that the session was made
  // for this key: fails with "broken service public key: %w" when
  // `public_key_encrypted` is no uncompressed P-256 point, and with
  // "invalid signature" when the signature does not cover the session's ID,
  // its user ID and the shared secret.
  Result<std::unique_ptr<crypto::Scrambler>> Open(
      const qm_crypto_engine::Session& session) const;

 private:
  explicit SessionKey(crypto::P256PrivateKey key) : key_(std::move(key)) {}

  crypto::P256PrivateKey key_;
};

}  // namespace cryptoengine::client

#endif  // CRYPTO_ENGINE_CLIENT_SESSION_KEY_H_
