#include "textsearch/unicode_text.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace cryptoengine::textsearch {
namespace {

TEST(UnicodeTextTest, CountsCodePointsAndEachUndecodableByte) {
  struct Case {
    std::string_view text;
    size_t want;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"жук", 3},
      {"\U0001F600", 1},
      {"\xFF\xFE", 2},
      {"\xE2\x82", 2},       // truncated three-byte sequence
      {"\xC0\xAF", 2},       // overlong form of '/'
      {"a\xED\xA0\x80", 4},  // encoded surrogate
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CountCharacters(c.text), c.want) << c.text;
  }
}

TEST(UnicodeTextTest, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string_view text, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\r\v\f", ""},
      {"\u00A0\u2003 x \u3000\u2028", "x"},
      {" a b ", "a b"},
      {"\xFF ", "\xFF"},
      {" \xE2\x80", "\xE2\x80"},  // truncated, not a space
      {"\u200Bx\u200B",
       "\u200Bx\u200B"},  // zero width space is not White_Space
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimWhiteSpace(c.text), c.want) << c.text;
  }
}

TEST(UnicodeTextTest, LowerCasesEachCodePointSimply) {
  struct Case {
    std::string_view text, want;
  };
  const Case cases[] = {
      {"ABC xyz 09", "abc xyz 09"},
      {"ПРИВЕТ Ёж", "привет ёж"},
      {"АБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ", "абвгдежзийклмнопрстуфхцчшщъыьэюя"},
      {"ЀЁЂЏ ѐёђџ Ѡѡ Ґґ", "ѐёђџ ѐёђџ ѡѡ ґґ"},
      {"\xD0", "\uFFFD"},
      {"\xD0\x41", "\uFFFDa"},
      {"ΟΔΟΣ", "οδοσ"},  // no final-sigma rule here
      {"\u0130", "i"},   // simple mapping: one code point, no combining dot
      {"\u212A", "k"},   // Kelvin sign: three bytes become one
      {"STRASSE ß", "strasse ß"},
      {"a\xFF"
       "b",
       "a\uFFFD"
       "b"},
      {"\xE2\x82", "\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) {
    std::string out = ">";
    AppendLowerCase(c.text, out);
    std::string want = ">";
    want += c.want;
    EXPECT_EQ(out, want) << c.text;
  }
}

// The quick paths for ASCII and Cyrillic give what ICU gives.
TEST(UnicodeTextTest, NextLowerCharacterAgreesWithIcu) {
  for (UChar32 c = 0; c < 0x800; ++c) {
    char utf8[U8_MAX_LENGTH];
    int32_t length = 0;
    U8_APPEND_UNSAFE(utf8, length, c);
    const std::string_view text(utf8, length);
    size_t i = 0;
    EXPECT_EQ(NextLowerCharacter(text, i), u_tolower(c)) << c;
    EXPECT_EQ(i, text.size()) << c;
  }
  // A lead byte of a Cyrillic letter without its continuation is read alone.
  for (std::string_view text : {"\xD0", "\xD0\xC0", "\xD1\x41", "\xD0\xD0"}) {
    size_t i = 0;
    EXPECT_EQ(NextLowerCharacter(text, i), 0xFFFD) << text;
    EXPECT_EQ(i, 1u) << text;
  }
}

}  // namespace
}  // namespace cryptoengine::textsearch
