// Elliptic-curve Diffie-Hellman on NIST P-256, over the crypto library.
//
// Public keys travel in uncompressed SEC 1 form: 65 bytes, 0x04 then X and Y
// as 32-byte big-endian numbers. The shared secret is the X coordinate of
// the shared point, 32 bytes big-endian.
#ifndef CRYPTO_ENGINE_CRYPTO_P256_H_
#define CRYPTO_ENGINE_CRYPTO_P256_H_

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "common/error.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace cryptoengine::crypto {

inline constexpr size_t kP256PublicKeySize = 65;
inline constexpr size_t kP256SharedSecretSize = 32;

using P256PublicKeyBytes = std::array<uint8_t, kP256PublicKeySize>;

// Holds the shared secret and wipes it when destroyed.
class SharedSecret {
 public:
  SharedSecret() = default;
  SharedSecret(const SharedSecret&) = delete;
  SharedSecret& operator=(const SharedSecret&) = delete;
  ~SharedSecret();

  std::span<const uint8_t, kP256SharedSecretSize> bytes() const {
    return bytes_;
  }
  std::span<uint8_t, kP256SharedSecretSize> mutable_bytes() { return bytes_; }

 private:
  std::array<uint8_t, kP256SharedSecretSize> bytes_{};
};

struct PKeyDeleter {
  void operator()(EVP_PKEY* key) const;
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyDeleter>;

// A peer's public key, checked to be a point on the curve.
class P256PublicKey {
 public:
  // Accepts only the 65-byte uncompressed form of a point on the curve;
  // otherwise fails naming the reason ("want 65 bytes, got 33",
  // "not in uncompressed form", "point is not on the curve").
  static Result<P256PublicKey> Parse(std::span<const uint8_t> encoded);

  EVP_PKEY* pkey() const { return key_.get(); }

 private:
  explicit P256PublicKey(PKey key) : key_(std::move(key)) {}
  PKey key_;
};

// A private key; the library wipes it when the object goes away.
class P256PrivateKey {
 public:
  // A fresh key from the secure random source.
  static Result<P256PrivateKey> Generate();

  // The key with this big-endian scalar (at most 32 significant bytes).
  static Result<P256PrivateKey> FromScalar(std::span<const uint8_t> scalar);

  // The matching public key in uncompressed form.
  Result<P256PublicKeyBytes> PublicKey() const;

  // Writes the scalar, 32 bytes big-endian, as FromScalar takes it back.
  // The caller wipes `out` when done with it.
  Status Scalar(std::span<uint8_t, kP256SharedSecretSize> out) const;

  // ECDH with `peer`.
  Status SharedSecretWith(const P256PublicKey& peer, SharedSecret& out) const;

 private:
  explicit P256PrivateKey(PKey key) : key_(std::move(key)) {}
  PKey key_;
};

}  // namespace cryptoengine::crypto

#endif  // CRYPTO_ENGINE_CRYPTO_P256_H_
