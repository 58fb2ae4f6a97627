/*
 * Turns away short text and unlikely first characters before paying for a decode, then judges by
 * decoded length alone.
 */
#include "crypto/looks_encrypted.h"

#include "common/base64.h"

namespace cryptoengine::crypto {
namespace {

constexpr size_t kMinTextSize = 40;
// Needed besides the text minimum, because 28 and 29 bytes both encode to 40 characters.
constexpr size_t kMinSealedSize = 29;  // 12-byte nonce, 1 byte, 16-byte tag

}  // namespace

bool looksLikeBase64Encrypted(std::string_view text) {
  if (text.size() < kMinTextSize) return false;
  switch (text[0]) {
    case '\t':
    case '\n':
    case ' ':
    case '"':
    case '[':
    case '{':
      return false;
    default:
      break;
  }
  Result<std::string> decoded = DecodeBase64(text);
  return decoded.has_value() && decoded->size() >= kMinSealedSize;
}

}  // namespace cryptoengine::crypto
