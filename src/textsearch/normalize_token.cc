#include "textsearch/normalize_token.h"

#include "textsearch/thread_tools.h"
#include "textsearch/unicode_text.h"

namespace cryptoengine::textsearch {
namespace {

// One stemmer as the normalisation wraps it: trim and lower-case, then stem
// only words longer than two characters.
std::string StemWord(sb_stemmer& stemmer, std::string_view word) {
  std::string lower;
  AppendLowerCase(TrimWhiteSpace(word), lower);
  if (CountCharacters(lower) <= 2) return lower;
  return std::string(Stem(stemmer, lower));
}

}  // namespace

std::optional<std::string> normalizeToken(std::string_view token) {
  const std::string_view trimmed = TrimWhiteSpace(token);
  if (trimmed.empty() || CountCharacters(trimmed) > kMaxTokenCharacters) {
    return std::nullopt;
  }
  ThreadTools& tools = ThisThreadToolsOrThrow();
  const std::string stem =
      StemWord(*tools.russian, StemWord(*tools.english, trimmed));
  const std::string_view result = TrimWhiteSpace(stem);
  if (result.empty()) return std::nullopt;
  return std::string(result);
}

}  // namespace cryptoengine::textsearch
