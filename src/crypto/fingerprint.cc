#include "crypto/fingerprint.h"

#include <fmt/format.h>
#include <zlib.h>

#include <cstdlib>

namespace cryptoengine::crypto {
namespace {

// Hashing in memory fails only when the library is broken or out of memory,
// and a service that cannot hash cannot vouch for any file.
void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

std::string NewFingerprint(std::string_view data) {
  Fingerprinter f;
  f.Update({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
  return f.Finish();
}

Fingerprinter::Fingerprinter()
    : sha256_(EVP_MD_CTX_new(), EVP_MD_CTX_free),
      crc32_(crc32_z(0, nullptr, 0)) {
  Check(sha256_ != nullptr);
  Check(EVP_DigestInit_ex(sha256_.get(), EVP_sha256(), nullptr) == 1);
}

void Fingerprinter::Update(std::span<const uint8_t> piece) {
  Check(EVP_DigestUpdate(sha256_.get(), piece.data(), piece.size()) == 1);
  crc32_ = crc32_z(crc32_, piece.data(), piece.size());
}

std::string Fingerprinter::Finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  Check(EVP_DigestFinal_ex(sha256_.get(), digest, &size) == 1);
  return fmt::format("{:02x}{}", fmt::join(digest, digest + size, ""), crc32_);
}

}  // namespace cryptoengine::crypto
