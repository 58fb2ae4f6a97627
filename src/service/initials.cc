/*
 * Derives initials in one pass over UTF-8 text. ComputeInitials cuts out each word and has
 * getFirstValidRunes reduce it to at most two characters, then combines the first and last words
 * that kept something. Both walk the text through NextCodePoint, so they agree on character
 * boundaries and on ill-formed bytes.
 */
#include "service/initials.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <vector>

namespace cryptoengine::service {
namespace {

// The next code point of `text` from `*i`, advancing `*i`; ill-formed bytes
// read as U+FFFD.
UChar32 NextCodePoint(std::string_view text, int32_t* i) {
  UChar32 c;
  // Needs `*i` below the size. U8_NEXT moves past at least one byte even when the input is
  // ill-formed, which is what lets the callers' loops end.
  U8_NEXT(text.data(), *i, static_cast<int32_t>(text.size()), c);
  return c < 0 ? 0xFFFD : c;
}

bool IsLetterOrNumber(UChar32 c) {
  return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

void AppendUTF8(std::string& out, UChar32 c) {
  char buf[U8_MAX_LENGTH];
  int32_t len = 0;
  UBool error = false;
  U8_APPEND(buf, len, U8_MAX_LENGTH, c, error);
  if (!error) out.append(buf, len);
}

// The first character (whole UTF-8 sequence) of a non-empty kept text.
std::string_view FirstCharacter(std::string_view kept) {
  int32_t i = 0;
  NextCodePoint(kept, &i);
  return kept.substr(0, i);
}

}  // namespace

// Counts characters rather than bytes, since one letter may take several: "я" yields a single
// character of two bytes.
std::string getFirstValidRunes(std::string_view word) {
  std::string kept;
  int kept_count = 0;
  for (int32_t i = 0;
       i < static_cast<int32_t>(word.size()) && kept_count < 2;) {
    const UChar32 c = NextCodePoint(word, &i);
    if (IsLetterOrNumber(c)) {
      AppendUTF8(kept, u_toupper(c));
      ++kept_count;
    }
  }
  return kept;
}

std::string ComputeInitials(std::string_view text) {
  std::vector<std::string> words;
  const auto size = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < size) {
    int32_t start = i;
    UChar32 c = NextCodePoint(text, &i);
    if (u_isUWhiteSpace(c)) continue;
    int32_t end = i;
    while (i < size) {
      int32_t before = i;
      c = NextCodePoint(text, &i);
      if (u_isUWhiteSpace(c)) {
        // Steps back so that the outer loop reads the white space again and skips it; `end`
        // already excludes it.
        i = before;
        break;
      }
      end = i;
    }
    std::string kept = getFirstValidRunes(text.substr(start, end - start));
    // Dropping empty results matters for the count below: "- abc -" has three words, but only "AB"
    // stays, so it's treated as one.
    if (!kept.empty()) words.push_back(std::move(kept));
  }
  if (words.empty()) return "";
  if (words.size() == 1) return words.front();
  // "ab-cd ef" keeps "AB" and "EF", giving "AE".
  return std::string(FirstCharacter(words.front())) +
         std::string(FirstCharacter(words.back()));
}

}  // namespace cryptoengine::service
