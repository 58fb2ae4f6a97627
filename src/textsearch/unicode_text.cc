/*
 * Walks UTF-8 one character at a time and builds lower-casing, trimming and counting on that step.
 * Decoding is left to ICU, but a failed decode moves the position by exactly one byte, whichever
 * direction the text is read in. Callers therefore make progress on ill-formed input, and no byte
 * is skipped.
 */
#include "textsearch/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace cryptoengine::textsearch {
namespace {

constexpr UChar32 kReplacement = 0xFFFD;

// The character ending at `end`, moving `end` back to its start; an
// undecodable byte is read alone, as a negative value.
UChar32 Previous(std::string_view text, size_t& end) {
  // Four bytes, the longest UTF-8 form, are enough to hold the last character, and offsets inside
  // so short a window fit ICU's int32_t whatever the length of the text.
  const size_t base = end - std::min<size_t>(end, U8_MAX_LENGTH);
  const std::string_view tail = text.substr(base, end - base);
  auto start = static_cast<int32_t>(tail.size());
  UChar32 c;
  U8_PREV(tail.data(), 0, start, c);
  // On failure `start` is ignored, because U8_PREV may have stepped over several bytes of a
  // truncated sequence.
  end = c < 0 ? end - 1 : base + start;
  return c;
}

// The sign test keeps undecodable bytes from counting as space, so trimming stops at them.
bool IsWhiteSpace(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

}  // namespace

UChar32 NextCharacter(std::string_view text, size_t& i) {
  const std::string_view rest = text.substr(i, U8_MAX_LENGTH);
  int32_t length = 0;
  UChar32 c;
  U8_NEXT(rest.data(), length, static_cast<int32_t>(rest.size()), c);
  // For E2 82 at the end of the text U8_NEXT consumes both bytes; advancing by one makes them two
  // characters.
  i += c < 0 ? 1 : length;
  return c;
}

UChar32 NextLowerCharacter(std::string_view text, size_t& i) {
  const auto byte = static_cast<unsigned char>(text[i]);
  if (byte < 0x80) {
    ++i;
    return byte >= 'A' && byte <= 'Z' ? byte - 'A' + 'a' : byte;
  }
  // A missing second byte reads as 0, which is no continuation byte, so a lone lead byte falls
  // through to NextCharacter.
  const auto second =
      static_cast<unsigned char>(i + 1 < text.size() ? text[i + 1] : 0);
  if ((byte == 0xD0 || byte == 0xD1) && second >= 0x80 && second <= 0xBF) {
    // А..Я (U+0410..U+042F) map to а..я (U+0430..U+044F); а..я and
    // ѐ..џ (U+0450..U+045F) are lower case already.
    const UChar32 c = ((byte & 0x1F) << 6) | (second & 0x3F);
    // D0 9F gives 0x41F, returned as 0x43F. D0 81 gives 0x401, below the range, and goes to ICU.
    if (c >= 0x410 && c <= 0x45F) {
      i += 2;
      return c <= 0x42F ? c + 0x20 : c;
    }
  }
  const UChar32 c = NextCharacter(text, i);
  return c < 0 ? kReplacement : u_tolower(c);
}

void AppendLowerCase(std::string_view text, std::string& out) {
  for (size_t i = 0; i < text.size();) {
    const UChar32 c = NextLowerCharacter(text, i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    char buf[U8_MAX_LENGTH];
    int32_t len = 0;
    // The unchecked macro is enough: `c` is a decoded code point's mapping or U+FFFD, never
    // negative.
    U8_APPEND_UNSAFE(buf, len, c);
    out.append(buf, len);
  }
}

std::string_view TrimWhiteSpace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t next = begin;
    if (!IsWhiteSpace(NextCharacter(text, next))) break;
    begin = next;
  }
  size_t end = text.size();
  // Text made of white space alone leaves `begin` at its end, so this loop does not run and the
  // result is empty.
  while (end > begin) {
    size_t previous = end;
    if (!IsWhiteSpace(Previous(text, previous))) break;
    end = previous;
  }
  return text.substr(begin, end - begin);
}

size_t CountCharacters(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++count) NextCharacter(text, i);
  return count;
}

}  // namespace cryptoengine::textsearch
