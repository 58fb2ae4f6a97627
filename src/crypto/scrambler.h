// The Scrambler: the one symmetric cipher object of the service.
//
// Built from a secret, it derives one 32-byte key (HKDF-SHA-256, no salt,
// empty info) that serves as the AES-256-GCM key and as the HMAC-SHA-256 key.
// A sealed value is nonce (12) || ciphertext || tag (16), always n + 28 bytes
// for an n-byte plaintext, with no associated data and nothing naming the
// key. Text forms use standard base64 with padding.
//
// Immutable after construction and safe for concurrent use without locking.
// The secret is not kept; destroying a Scrambler wipes its key.
#ifndef CRYPTO_ENGINE_CRYPTO_SCRAMBLER_H_
#define CRYPTO_ENGINE_CRYPTO_SCRAMBLER_H_

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/byte_stream.h"
#include "common/error.h"
#include "crypto/aes_gcm.h"
#include "crypto/decrypter.h"
#include "crypto/hmac_sha256.h"
#include "crypto/stream_encryptor.h"

namespace cryptoengine::crypto {

using Key = std::array<uint8_t, 32>;

// "empty secret": the secret has no non-zero byte.
Error ErrEmptySecret();

// HKDF-SHA-256 of `secret` with no salt and empty info, 32 bytes. Fails with
// "generating key via HKDF: %w".
Result<Key> DeriveKey(std::string_view secret);

// Standard base64 of SHA-1 over the secret as given: 28 characters, the
// same for the same secret in every process.
std::string ComputeKeyID(std::string_view secret);

// Standard base64 of HMAC-SHA-256(key, text): 44 characters. Fails with
// "writing to HMAC: %w". Scrambler::HashAndEncode gives the same text over
// its own key and reuses keyed contexts; prefer it on hot paths.
Result<std::string> HashAndEncode(std::span<const uint8_t> key,
                                  std::string_view text);

class Scrambler final : public Decrypter {
 public:
  // `secret_text` is URL-safe base64 with padding. Fails with "decoding
  // secret: %w" around the decoder's error, or as New does.
  static Result<std::unique_ptr<Scrambler>> NewFromString(
      std::string_view secret_text);

  // Fails with ErrEmptySecret, "generating key via HKDF: %w" or "creating
  // AEAD: %w".
  static Result<std::unique_ptr<Scrambler>> New(std::string_view secret);

  Scrambler(const Scrambler&) = delete;
  Scrambler& operator=(const Scrambler&) = delete;
  ~Scrambler() override;

  const std::string& KeyID() const { return key_id_; }
  // The derived key, for tests that check it or compare against raw cipher
  // calls; the service itself goes through the operations below.
  const Key& key() const { return key_; }

  // A sealed value of `plaintext` under a fresh random nonce. Fails with
  // "generating nonce: %w".
  Result<std::string> Encrypt(std::string_view plaintext) const;

  // The plaintext of a sealed value. Fails with "ciphertext too short" below
  // 12 bytes and "decrypting: %w" when the value does not authenticate.
  Result<std::string> Decrypt(std::string_view sealed) const override;

  // Base64 of Encrypt(text).
  Result<std::string> EncryptAndEncode(std::string_view text) const;

  // Decrypt of the base64 `text`; a decoding error is returned unwrapped.
  // The plaintext is not checked to be UTF-8.
  Result<std::string> DecodeAndDecrypt(std::string_view text) const override;

  // A sealed value whose nonce is the first 12 bytes of
  // HMAC-SHA-256(key, plaintext): equal plaintexts give equal values.
  // Fails only if the crypto library does.
  Result<std::string> EncryptDeterministic(std::string_view plaintext) const;

  // Base64 of EncryptDeterministic(text).
  Result<std::string> EncryptAndEncodeDeterministic(
      std::string_view text) const;

  // The free HashAndEncode over this Scrambler's key.
  Result<std::string> HashAndEncode(std::string_view text) const;

  // The stream operations of StreamEncryptor under this Scrambler's key,
  // with chunks of kDefaultChunkSize or `chunk_size` (see
  // NewStreamEncryptor); a reader takes its chunk size from the stream.
  Result<StreamResult> EncryptStream(ByteSource& source, ByteSink& sink,
                                     int64_t total_size) const;
  Result<StreamResult> EncryptStreamWithChunkSize(ByteSource& source,
                                                  ByteSink& sink,
                                                  int64_t total_size,
                                                  int64_t chunk_size) const;
  Result<StreamOpener> OpenStream() const override;

  // A StreamEncryptor under this Scrambler's key with chunks of
  // `chunk_size` (see NewStreamEncryptor).
  Result<StreamEncryptor> MakeStreamEncryptor(int64_t chunk_size) const;

 private:
  Scrambler(const Key& key, std::string key_id, AesGcm aead, HmacSha256 mac);

  Key key_;
  std::string key_id_;
  AesGcm aead_;
  HmacSha256 mac_;
};

}  // namespace cryptoengine::crypto

#endif  // CRYPTO_ENGINE_CRYPTO_SCRAMBLER_H_
