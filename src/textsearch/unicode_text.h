// Code-point level helpers of the analysis chain over UTF-8 text that may be
// ill-formed: every byte that does not start a well-formed sequence counts as
// one character of its own.
#ifndef CRYPTO_ENGINE_TEXTSEARCH_UNICODE_TEXT_H_
#define CRYPTO_ENGINE_TEXTSEARCH_UNICODE_TEXT_H_

#include <unicode/umachine.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace cryptoengine::textsearch {

// The character at byte `i` of `text`, advancing `i` past it; an
// undecodable byte is read alone and gives a negative value.
// REQUIRES: i < text.size().
UChar32 NextCharacter(std::string_view text, size_t& i);

// The character at byte `i` of `text` lower-cased with the simple Unicode
// mapping, advancing `i` past it; an undecodable byte is read alone and
// gives U+FFFD. ASCII and basic Cyrillic need no table lookup.
// REQUIRES: i < text.size().
UChar32 NextLowerCharacter(std::string_view text, size_t& i);

// Appends `text` to `out` lower-cased code point by code point with the
// simple Unicode mapping; each undecodable byte becomes U+FFFD, so `out`
// receives well-formed UTF-8.
void AppendLowerCase(std::string_view text, std::string& out);

// `text` without leading and trailing White_Space characters.
std::string_view TrimWhiteSpace(std::string_view text);

// The number of characters of `text`.
size_t CountCharacters(std::string_view text);

}  // namespace cryptoengine::textsearch

#endif  // CRYPTO_ENGINE_TEXTSEARCH_UNICODE_TEXT_H_
