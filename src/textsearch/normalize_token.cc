// StemmingService::NormalizeToken: the normalisation of search tokens.
#include "textsearch/stemming_service.h"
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

Result<std::optional<std::string>> StemmingService::NormalizeToken(
    std::string_view token) const {
  const std::string_view trimmed = TrimWhiteSpace(token);
  if (trimmed.empty() || CountCharacters(trimmed) > kMaxTokenCharacters) {
    return std::nullopt;
  }
  Result<ThreadTools*> tools = ThisThreadTools();
  if (!tools) return Wrap("normalizing token", tools.error());
  const std::string stem =
      StemWord(*(*tools)->russian, StemWord(*(*tools)->english, trimmed));
  const std::string_view result = TrimWhiteSpace(stem);
  if (result.empty()) return std::nullopt;
  return std::string(result);
}

}  // namespace cryptoengine::textsearch
