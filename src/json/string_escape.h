// Decoding and encoding of JSON string bodies (the text between the quotes),
// for code that reads or rewrites JSON text in place without a document tree.
// None of them validates: every input scans, decodes or encodes to something.
#ifndef CRYPTO_ENGINE_JSON_STRING_ESCAPE_H_
#define CRYPTO_ENGINE_JSON_STRING_ESCAPE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cryptoengine::json {

// The index of the first quote at or after `from` that no backslash escapes
// (a backslash escapes the byte after it), or std::string_view::npos when the
// string is not closed before the end of `text`.
size_t FindClosingQuote(std::string_view text, size_t from);

// Decodes the raw body of a JSON string. A body without a backslash is
// returned as is, without copying; otherwise the text is decoded into
// `scratch` (its old contents are discarded) and a view of it is returned.
//   \" \/ \\ \b \f \n \r \t   the byte they name
//   \uXXXX                    the code point in UTF-8; a high surrogate escape
//                             directly followed by a low surrogate escape is
//                             the supplementary character of the pair, any
//                             other surrogate is U+FFFD
//   \u with < 4 bytes left    "\u" is dropped, the rest is kept as written
//   \u with a non-hex digit   the backslash is dropped (like any other byte)
//   \ and any other byte      that byte
//   \ as the last byte        the backslash
std::string_view UnescapeBytes(std::string_view raw, std::string& scratch);

// Appends `text` to `out` as the body of a JSON string: quote, backslash and
// the control bytes below 0x20 are escaped (\b \t \n \f \r, else \u00xx with
// lowercase hex digits); every other byte, "/" and non-ASCII included, is
// written as it is.
void EscapeString(std::string_view text, std::string& out);

// Appends the UTF-8 encoding of the code point `rune` (at most 0x10FFFF).
void AppendRune(uint32_t rune, std::string& out);

}  // namespace cryptoengine::json

#endif  // CRYPTO_ENGINE_JSON_STRING_ESCAPE_H_
