/*
 * Decodes one UTF-8 sequence: the lead byte fixes the length, the smallest code point that length
 * may carry and the top bits, then each continuation byte adds six bits.
 */
#include "common/utf8.h"

#include <cstdint>

namespace cryptoengine {

size_t DecodeUTF8(std::string_view s, char32_t& code_point) {
  const auto b0 = static_cast<uint8_t>(s[0]);
  size_t len;
  char32_t min;
  char32_t cp;
  if (b0 < 0x80) {
    code_point = b0;
    return 1;
  }
  if ((b0 & 0xe0) == 0xc0) {
    len = 2, min = 0x80, cp = b0 & 0x1f;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3, min = 0x800, cp = b0 & 0x0f;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<uint8_t>(s[i]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  // The minimum catches overlong forms: C0 AF decodes to 0x2f, below 0x80.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  code_point = cp;
  return len;
}

}  // namespace cryptoengine
