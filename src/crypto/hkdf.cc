#include "crypto/hkdf.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <vector>

#include "crypto/hmac_sha256.h"

namespace cryptoengine::crypto {

// RFC 5869 over HMAC-SHA-256, on the pooled HMAC contexts: the library's own
// HKDF looks its digest up by name on every call, which costs several times
// the derivation itself.
Status HkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                  std::span<const uint8_t> info, std::span<uint8_t> out) {
  constexpr size_t kHashSize = 32;
  if (out.size() > 255 * kHashSize) return Fail("HKDF output too long");

  // Extract: PRK = HMAC(salt, IKM), the salt defaulting to 32 zero bytes.
  static constexpr std::array<uint8_t, kHashSize> kZeroSalt{};
  auto extract = HmacSha256::New(
      salt.empty() ? std::span<const uint8_t>(kZeroSalt) : salt);
  if (!extract) return Fail(extract.error());
  auto prk = extract->Compute(ikm);
  if (!prk) return Fail(prk.error());

  // Expand: T(i) = HMAC(PRK, T(i-1) || info || i).
  auto expand = HmacSha256::New(*prk);
  OPENSSL_cleanse(prk->data(), prk->size());
  if (!expand) return Fail(expand.error());
  std::vector<uint8_t> block;
  block.reserve(kHashSize + info.size() + 1);
  HmacSha256::Mac t{};
  size_t done = 0;
  for (uint8_t i = 1; done < out.size(); ++i) {
    block.clear();
    if (i > 1) block.insert(block.end(), t.begin(), t.end());
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(i);
    auto next = expand->Compute(block);
    if (!next) return Fail(next.error());
    t = *next;
    const size_t n = std::min(kHashSize, out.size() - done);
    std::copy_n(t.begin(), n, out.begin() + done);
    done += n;
  }
  OPENSSL_cleanse(t.data(), t.size());
  OPENSSL_cleanse(block.data(), block.size());
  return {};
}

}  // namespace cryptoengine::crypto
