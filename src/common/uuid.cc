/*
 * Turns 16 random bytes into UUID text, overwriting the version and variant bits first.
 */
#include "common/uuid.h"

#include <array>
#include <cstdint>

#include "common/random_bytes.h"

namespace cryptoengine {

std::string NewUUID() {
  std::array<uint8_t, 16> b;
  TakeRandomBytes(b.data(), b.size());
  b[6] = (b[6] & 0x0f) | 0x40;  // version 4
  b[8] = (b[8] & 0x3f) | 0x80;  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    // Dashes before these bytes group the 32 digits as 8-4-4-4-12, filling the 36 reserved
    // characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

}  // namespace cryptoengine
