/*
 * Feeds the three inputs into one OpenSSL SHA-256 context in a fixed order and returns the digest;
 * a failure at any step ends the process, so a caller gets either a complete signature or nothing.
 */
#include "crypto/session_signature.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

namespace cryptoengine::crypto {

std::array<uint8_t, kSessionSignatureSize> SessionSignature(
    std::string_view session_id, std::string_view user_id,
    std::span<const uint8_t> shared_secret) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                              EVP_MD_CTX_free);
  // Left uninitialised: EVP_DigestFinal_ex writes all 32 bytes, and a failure aborts before the
  // return.
  std::array<uint8_t, kSessionSignatureSize> digest;
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), session_id.data(), session_id.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), user_id.data(), user_id.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), shared_secret.data(), shared_secret.size()) !=
          1 ||
      EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1) {
    // In-memory hashing fails only without memory or with a broken library.
    std::abort();
  }
  return digest;
}

}  // namespace cryptoengine::crypto
