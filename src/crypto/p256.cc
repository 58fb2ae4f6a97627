/*
 * Creates, imports and exports P-256 keys and runs key agreement through OpenSSL's EVP interface.
 * FromData assembles a key from raw parts for both Parse and FromScalar, while Generate has the
 * library make one. SharedSecretWith combines a private key with a peer key that Parse has already
 * checked. Library handles go into owning pointers, so early returns release them.
 */
#include "crypto/p256.h"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "crypto/openssl_error.h"

namespace cryptoengine::crypto {
namespace {

// The library's name for the curve that Generate calls P-256.
constexpr char kGroupName[] = "prime256v1";

struct CtxDeleter {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxDeleter>;

// Clears the number before freeing it, because these hold private scalars.
struct BnDeleter {
  void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};

struct ParamsDeleter {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};

struct BuilderDeleter {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};

// Builds a key of `selection` from group, public point and/or private scalar.
Result<PKey> FromData(int selection, std::span<const uint8_t> public_point,
                      const BIGNUM* private_scalar) {
  // The builder refers to pushed strings and numbers without copying them, so they must stay alive
  // until OSSL_PARAM_BLD_to_param has run.
  std::unique_ptr<OSSL_PARAM_BLD, BuilderDeleter> bld(OSSL_PARAM_BLD_new());
  // An empty point or a null scalar is left out of the parameters, which lets one function serve
  // public and private imports.
  if (!bld ||
      !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME,
                                       kGroupName, 0) ||
      (!public_point.empty() &&
       !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY,
                                         public_point.data(),
                                         public_point.size())) ||
      (private_scalar != nullptr &&
       !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY,
                               private_scalar))) {
    return Fail(OpenSslError("building key parameters failed"));
  }
  std::unique_ptr<OSSL_PARAM, ParamsDeleter> params(
      OSSL_PARAM_BLD_to_param(bld.get()));
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  // Failures of the two allocations above are caught here, before either pointer is used.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, selection, params.get()) <= 0) {
    return Fail(OpenSslError("invalid key"));
  }
  return PKey(raw);
}

}  // namespace

void PKeyDeleter::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

// OPENSSL_cleanse is used because a plain memset before destruction may be optimized away.
SharedSecret::~SharedSecret() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

Result<P256PublicKey> P256PublicKey::Parse(std::span<const uint8_t> encoded) {
  // The length is tested first, so reading encoded[0] is valid even for empty input.
  if (encoded.size() != kP256PublicKeySize) {
    return Fail(fmt::format("want {} bytes, got {}", kP256PublicKeySize,
                            encoded.size()));
  }
  if (encoded[0] != 0x04) return Fail("not in uncompressed form");
  Result<PKey> key = FromData(EVP_PKEY_PUBLIC_KEY, encoded, nullptr);
  // A 65-byte 0x04 input that the library refuses is off the curve.
  if (!key) return Fail("point is not on the curve");
  // Checks the finished key as well as the import, so a point must pass both before a
  // P256PublicKey exists.
  PKeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key->get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    // The returned message is fixed, so the library's own entries are dropped here; FromData has
    // already emptied the queue on its failure path.
    ERR_clear_error();
    return Fail("point is not on the curve");
  }
  return P256PublicKey(std::move(*key));
}

Result<P256PrivateKey> P256PrivateKey::Generate() {
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (raw == nullptr) return Fail(OpenSslError("key generation failed"));
  return P256PrivateKey(PKey(raw));
}

Result<P256PrivateKey> P256PrivateKey::FromScalar(
    std::span<const uint8_t> scalar) {
  // The bytes are read as a big-endian number.
  std::unique_ptr<BIGNUM, BnDeleter> bn(
      BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
  if (!bn) return Fail(OpenSslError("invalid scalar"));
  Result<PKey> key = FromData(EVP_PKEY_KEYPAIR, {}, bn.get());
  if (!key) return Fail(key.error());
  return P256PrivateKey(std::move(*key));
}

Result<P256PublicKeyBytes> P256PrivateKey::PublicKey() const {
  P256PublicKeyBytes out;
  size_t len = 0;
  // The length test refuses an encoding that would leave part of `out` unfilled.
  if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY,
                                      out.data(), out.size(), &len) != 1 ||
      len != out.size()) {
    return Fail(OpenSslError("encoding public key failed"));
  }
  return out;
}

Status P256PrivateKey::Scalar(
    std::span<uint8_t, kP256SharedSecretSize> out) const {
  BIGNUM* raw = nullptr;
  // With `raw` null the library allocates the number, and the caller must free it.
  if (EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) {
    return Fail(OpenSslError("reading private key failed"));
  }
  std::unique_ptr<BIGNUM, BnDeleter> bn(raw);
  // Pads with leading zeros to the full width of `out`: a scalar of 1 becomes zero bytes ending in
  // 01. A number too large for `out` gives a negative result.
  if (BN_bn2binpad(bn.get(), out.data(), static_cast<int>(out.size())) < 0) {
    return Fail(OpenSslError("reading private key failed"));
  }
  return {};
}

Status P256PrivateKey::SharedSecretWith(const P256PublicKey& peer,
                                        SharedSecret& out) const {
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  // Passed in as the room available and set by the derivation to the bytes written.
  size_t len = out.bytes().size();
  // The peer can be set only after the derivation is initialized. The result is the raw x
  // coordinate of the shared point, with no hash or key derivation applied.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.pkey()) <= 0 ||
      EVP_PKEY_derive(ctx.get(), out.mutable_bytes().data(), &len) <= 0 ||
      len != out.bytes().size()) {
    return Fail(OpenSslError("key agreement failed"));
  }
  return {};
}

}  // namespace cryptoengine::crypto
