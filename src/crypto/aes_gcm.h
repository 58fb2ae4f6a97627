// AES-256-GCM with 12-byte nonces and 16-byte tags over one fixed key: the
// AEAD under every sealed value and every stream chunk.
//
// Immutable and safe for concurrent use: each call borrows a context that is
// already keyed from the object's pool (a new one is made only when every
// pooled context is busy), so a call does no key setup and no allocation.
// Destroying the object wipes the key and every pooled context.
#ifndef CRYPTO_ENGINE_CRYPTO_AES_GCM_H_
#define CRYPTO_ENGINE_CRYPTO_AES_GCM_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/error.h"

namespace cryptoengine::crypto {

class AesGcm {
 public:
  static constexpr size_t kKeySize = 32;
  static constexpr size_t kNonceSize = 12;
  static constexpr size_t kTagSize = 16;

  // Fails with "creating cipher: %w" for a key that is not 32 bytes or when
  // the library has no AES-256-GCM, and "creating GCM: %w" when a context
  // cannot be set up.
  static Result<AesGcm> New(std::span<const uint8_t> key);

  AesGcm(AesGcm&&) noexcept;
  AesGcm& operator=(AesGcm&&) noexcept;
  ~AesGcm();

  // Writes the ciphertext of `plaintext` followed by the tag to `out`, which
  // has room for plaintext.size() + kTagSize bytes; `out` may start where
  // `plaintext` does (sealing in place). Fails only if the library does.
  Status Seal(std::span<const uint8_t, kNonceSize> nonce,
              std::span<const uint8_t> aad, std::span<const uint8_t> plaintext,
              uint8_t* out) const;

  // Writes the plaintext of `sealed` (ciphertext followed by the tag) to
  // `out`, which has room for sealed.size() - kTagSize bytes and may start
  // where `sealed` does. Fails with "message authentication failed" when
  // `sealed` is shorter than a tag or was not sealed under this key, nonce
  // and `aad`; `out` then holds nothing usable.
  Status Open(std::span<const uint8_t, kNonceSize> nonce,
              std::span<const uint8_t> aad, std::span<const uint8_t> sealed,
              uint8_t* out) const;

 private:
  struct State;
  explicit AesGcm(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace cryptoengine::crypto

#endif  // CRYPTO_ENGINE_CRYPTO_AES_GCM_H_
