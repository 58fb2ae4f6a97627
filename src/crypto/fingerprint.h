// The fingerprint of a plaintext: its SHA-256 digest as 64 lowercase hex
// digits immediately followed by its CRC-32 (IEEE 802.3, as in zlib) as an
// unsigned decimal number, 65 to 74 characters in all. A file has the same
// fingerprint whether it is hashed whole or piece by piece.
#ifndef CRYPTO_ENGINE_CRYPTO_FINGERPRINT_H_
#define CRYPTO_ENGINE_CRYPTO_FINGERPRINT_H_

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace cryptoengine::crypto {

// The fingerprint of `data`.
std::string NewFingerprint(std::string_view data);

// Builds a fingerprint from pieces fed in order.
class Fingerprinter {
 public:
  Fingerprinter();

  void Update(std::span<const uint8_t> piece);

  // The fingerprint of everything fed so far. REQUIRES: called once, last.
  std::string Finish();

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha256_;
  uint32_t crc32_;
};

}  // namespace cryptoengine::crypto

#endif  // CRYPTO_ENGINE_CRYPTO_FINGERPRINT_H_
