/*
 * Plays the client's part in the service's cryptography on plain OpenSSL calls. A key pair and a
 * peer's public key give a shared secret, HKDF turns that or any other secret into a 32-byte key,
 * and the sealing functions use such a key. Functions that cannot finish throw through one
 * checking helper, while opening a sealed value reports failure as nullopt, so a test can tell a
 * refused value from a broken set-up.
 */
#include "client_crypto.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>
#include <vector>

namespace cryptoengine::testing {
namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// The pointer is borrowed from s and is valid only while s lives unchanged.
const unsigned char* U(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

ClientKey::ClientKey()
    : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free) {
  // The member already owns its pointer here, and a null one is not passed to the deleter.
  Check(key_ != nullptr, "keygen");
}

std::string ClientKey::PublicKey() const {
  // One format byte, 32 bytes of X and 32 of Y make 65; a compressed point would have 33 and fail
  // the length check.
  std::string out(65, '\0');
  size_t len = 0;
  Check(EVP_PKEY_get_octet_string_param(
            key_.get(), OSSL_PKEY_PARAM_PUB_KEY,
            reinterpret_cast<unsigned char*>(out.data()), out.size(),
            &len) == 1 &&
            len == 65,
        "public key");
  return out;
}

std::string ClientKey::SharedSecret(
    const std::string& server_public_key) const {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1",
                                  0);
  // The builder keeps only a pointer to these bytes until OSSL_PARAM_BLD_to_param copies them.
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY,
                                   server_public_key.data(),
                                   server_public_key.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* peer = nullptr;
  // Bytes that do not decode to a point on the curve are refused here, before any secret is
  // derived.
  Check(EVP_PKEY_fromdata_init(from) > 0 &&
            EVP_PKEY_fromdata(from, &peer, EVP_PKEY_PUBLIC_KEY, params) > 0,
        "peer key");
  EVP_PKEY_CTX* derive =
      EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr);
  std::string secret(32, '\0');
  // Goes in as the buffer's capacity and comes back as the number of bytes written.
  size_t len = secret.size();
  Check(EVP_PKEY_derive_init(derive) > 0 &&
            EVP_PKEY_derive_set_peer(derive, peer) > 0 &&
            EVP_PKEY_derive(derive,
                            reinterpret_cast<unsigned char*>(secret.data()),
                            &len) > 0 &&
            len == 32,
        "derive");
  EVP_PKEY_CTX_free(derive);
  EVP_PKEY_free(peer);
  EVP_PKEY_CTX_free(from);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return secret;
}

std::string DeriveKey(const std::string& secret) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  char digest[] = "SHA256";
  // Salt, info and mode are left out, which selects full extract-and-expand with the defaults. The
  // array only points at digest and secret, so both must outlive the derive call.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_KEY, const_cast<char*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_end(),
  };
  std::string key(32, '\0');
  Check(EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(key.data()),
                       key.size(), params) == 1,
        "hkdf");
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return key;
}

std::string Sha256(const std::string& data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(U(data), data.size(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string Sha1(const std::string& data) {
  std::string out(SHA_DIGEST_LENGTH, '\0');
  SHA1(U(data), data.size(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string Seal(const std::string& key, const std::string& plaintext) {
  // Nonce, ciphertext and tag: 11 bytes of plaintext become 12 + 11 + 16 = 39.
  std::string out(12 + plaintext.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // The nonce is drawn straight into the output, and has to be there before the cipher is
  // initialised from o.
  Check(RAND_bytes(o, 12) == 1, "nonce");
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // GCM adds no padding, so the ciphertext is as long as the plaintext and the tag goes right
  // after it. The tag exists only once EncryptFinal has run.
  Check(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, U(key), o) == 1 &&
            EVP_EncryptUpdate(ctx, o + 12, &len, U(plaintext),
                              static_cast<int>(plaintext.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, o + 12 + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16,
                                o + 12 + plaintext.size()) == 1,
        "seal");
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

std::optional<std::string> Open(const std::string& key,
                                const std::string& sealed) {
  // Keeps the subtraction below from wrapping; exactly 28 bytes is a sealed empty string.
  if (sealed.size() < 28) return std::nullopt;
  const size_t n = sealed.size() - 28;
  std::string out(n, '\0');
  std::string tag = sealed.substr(12 + n);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // DecryptFinal compares the tag, so it must be set before. Until that succeeds, out holds
  // unauthenticated bytes, which are dropped on failure.
  bool ok =
      EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, U(key), U(sealed)) ==
          1 &&
      EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                        U(sealed) + 12, static_cast<int>(n)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(
          ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

std::string Base64(const std::string& data) {
  // EVP_EncodeBlock also writes a terminating NUL that it does not count: 4 bytes need 9 here and
  // are cut to 8.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), U(data),
                          static_cast<int>(data.size()));
  out.resize(n);
  return out;
}

// Only the two differing letters are mapped, so any padding must already be in the text.
std::string UnBase64Url(const std::string& text) {
  std::string standard = text;
  for (char& c : standard) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  return UnBase64(standard);
}

std::string UnBase64(const std::string& standard) {
  std::string out(standard.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          U(standard), static_cast<int>(standard.size()));
  Check(n >= 0, "base64");
  // EVP_DecodeBlock counts padding as zero bytes: "TQ==" decodes to 3, and the two '=' bring it
  // down to 1.
  size_t pad = 0;
  while (pad < standard.size() && standard[standard.size() - 1 - pad] == '=')
    ++pad;
  out.resize(n - pad);
  return out;
}

}  // namespace cryptoengine::testing
