// Strict decoding of UTF-8, one sequence at a time.
#ifndef CRYPTO_ENGINE_COMMON_UTF8_H_
#define CRYPTO_ENGINE_COMMON_UTF8_H_

#include <cstddef>
#include <string_view>

namespace cryptoengine {

// Length (1 to 4) of the valid UTF-8 sequence at the start of `s`, with its
// code point in `code_point`; 0 when the bytes there are not valid UTF-8
// (a stray continuation byte, a truncated sequence, an overlong form, a
// surrogate or anything above U+10FFFF). REQUIRES: !s.empty().
size_t DecodeUTF8(std::string_view s, char32_t& code_point);

}  // namespace cryptoengine

#endif  // CRYPTO_ENGINE_COMMON_UTF8_H_
