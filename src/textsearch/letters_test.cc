#include "textsearch/letters.h"

#include <gtest/gtest.h>

namespace cryptoengine::textsearch {
namespace {

TEST(ReplaceLettersTest, ReplacesOnlyTheTwoLetters) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"ёлка", "елка"},
      {"ЁЛКА", "ЕЛКА"},
      {"Ёё ёЁ", "Ее еЕ"},
      // Neighbours in the same UTF-8 rows stay: ђ (D1 92), Ѐ (D0 80), я.
      {"ђЀя", "ђЀя"},
      // Ill-formed bytes around the letters are left as they are.
      {"\xD1\xD1\x91\x91", "\xD1\xD0\xB5\x91"},
      {"\xD0", "\xD0"},
      {"abc", "abc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReplaceLetters(c.in), c.want) << c.in;
  }
}

TEST(ReplaceLettersTest, TextWithoutTheLettersIsNotCopied) {
  std::string text(1000, 'x');
  const char* buffer = text.data();
  const std::string result = ReplaceLetters(std::move(text));
  EXPECT_EQ(result.data(), buffer);
}

}  // namespace
}  // namespace cryptoengine::textsearch
