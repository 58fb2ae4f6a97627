// Quoting of caller-supplied text inside error messages and log lines.
#ifndef CRYPTO_ENGINE_COMMON_QUOTE_H_
#define CRYPTO_ENGINE_COMMON_QUOTE_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace cryptoengine {

// At most this many bytes of the input appear in a quoted text.
inline constexpr size_t kMaxQuotedBytes = 256;

// `text` in double quotes, in the conventional escaped form:
//   - \a \b \f \n \r \t \v \\ \" for those seven controls, the backslash and
//     the double quote;
//   - \xNN (lowercase hex) for every other byte below 0x20, for 0x7f, and
//     for each byte that is not part of a valid UTF-8 sequence;
//   - \uNNNN or \UNNNNNNNN (lowercase hex) for a valid code point that does
//     not print: C1 controls, spaces other than U+0020, line and paragraph
//     separators, format characters (soft hyphen, zero-width and
//     bidirectional marks, BOM, tags, ...), private use, noncharacters, and
//     the planes where nothing is assigned (U+40000 to U+DFFFF, and U+E01F0
//     upwards). This is a short fixed table, not the full character
//     database: unassigned code points inside planes 0 to 3 print as they
//     are;
//   - every other character, non-ASCII included, as it is.
// Only the first kMaxQuotedBytes bytes of a longer input are quoted, cut
// before any UTF-8 sequence that would cross that bound, and "..." follows
// the closing quote: 1 MB of 'a' gives a quote, 256 a's, a quote and "...".
// Quote("v\n2") is "\"v\\n2\"".
std::string Quote(std::string_view text);

}  // namespace cryptoengine

#endif  // CRYPTO_ENGINE_COMMON_QUOTE_H_
