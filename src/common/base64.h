// Base64 text of byte strings (RFC 4648) in the standard alphabet (section 4)
// or the URL-safe one (section 5), always with '=' padding.
//
// Decoding requires correct padding and skips '\r' and '\n' anywhere in the
// text. Bad text fails with "illegal base64 data at input byte N", N being the
// offset in the text where decoding found the fault. Both directions allocate
// their output once and nothing per byte.
#ifndef CRYPTO_ENGINE_COMMON_BASE64_H_
#define CRYPTO_ENGINE_COMMON_BASE64_H_

#include <string>
#include <string_view>

#include "common/error.h"

namespace cryptoengine {

enum class Base64Alphabet {
  kStandard,  // A-Z a-z 0-9 + /
  kUrlSafe,   // A-Z a-z 0-9 - _
};

// The padded text of `data`: 4 * ceil(data.size() / 3) characters.
std::string EncodeBase64(std::string_view data,
                         Base64Alphabet alphabet = Base64Alphabet::kStandard);

// The bytes that `text` encodes.
Result<std::string> DecodeBase64(
    std::string_view text, Base64Alphabet alphabet = Base64Alphabet::kStandard);

}  // namespace cryptoengine

#endif  // CRYPTO_ENGINE_COMMON_BASE64_H_
