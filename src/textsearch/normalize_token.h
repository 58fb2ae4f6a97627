// Token normalisation: the stricter pass a token gets just before it is
// encrypted deterministically for search.
#ifndef CRYPTO_ENGINE_TEXTSEARCH_NORMALIZE_TOKEN_H_
#define CRYPTO_ENGINE_TEXTSEARCH_NORMALIZE_TOKEN_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace cryptoengine::textsearch {

// Longest accepted token, in characters (code points; an undecodable byte
// counts as one).
inline constexpr size_t kMaxTokenCharacters = 35;

// `token` trimmed of white space, then stemmed by the Snowball English
// (Porter2) stemmer and the result by the Snowball Russian stemmer, and
// trimmed again. Each stemmer first trims and lower-cases its input and
// returns a word of two characters or fewer as it is; stop words are stemmed
// like any other word. Rejected (nullopt): a token that is empty after either
// trim, or longer than kMaxTokenCharacters after the first. Never fails;
// safe to call from any number of threads at once.
std::optional<std::string> normalizeToken(std::string_view token);

}  // namespace cryptoengine::textsearch

#endif  // CRYPTO_ENGINE_TEXTSEARCH_NORMALIZE_TOKEN_H_
