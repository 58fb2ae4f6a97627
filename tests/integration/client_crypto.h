// The client's side of the service's formats, written directly on OpenSSL
// so that the tests check the service against an independent implementation:
// P-256 key agreement, HKDF-SHA-256 key derivation and AES-256-GCM sealed
// values (nonce || ciphertext || tag).
#ifndef CRYPTO_ENGINE_TESTS_INTEGRATION_CLIENT_CRYPTO_H_
#define CRYPTO_ENGINE_TESTS_INTEGRATION_CLIENT_CRYPTO_H_

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>

namespace cryptoengine::testing {

// A client's P-256 key pair.
class ClientKey {
 public:
  ClientKey();
  // Uncompressed SEC 1 public key, 65 bytes.
  std::string PublicKey() const;
  // ECDH with the server's uncompressed public key: the 32-byte X coordinate.
  std::string SharedSecret(const std::string& server_public_key) const;

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// HKDF-SHA-256, no salt, empty info, 32 bytes.
std::string DeriveKey(const std::string& secret);

std::string Sha256(const std::string& data);
std::string Sha1(const std::string& data);

// AES-256-GCM under `key` with a random nonce.
std::string Seal(const std::string& key, const std::string& plaintext);
// nullopt when `sealed` does not authenticate.
std::optional<std::string> Open(const std::string& key,
                                const std::string& sealed);

std::string Base64(const std::string& data);
std::string UnBase64(const std::string& text);
std::string UnBase64Url(const std::string& text);

}  // namespace cryptoengine::testing

#endif  // CRYPTO_ENGINE_TESTS_INTEGRATION_CLIENT_CRYPTO_H_
