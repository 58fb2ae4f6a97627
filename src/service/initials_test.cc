#include "service/initials.h"

#include <gtest/gtest.h>

namespace cryptoengine::service {
namespace {

TEST(ComputeInitialsTest, Examples) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"alpha beta gamma", "AG"},
      {"omega", "OM"},
      {"x", "X"},
      {" \t\n\u3000 ", ""},
      {"", ""},
      {"ab-cd ef", "AE"},
      {"x'yz", "XY"},
      {"- abc -", "AB"},
      {"белый дом", "БД"},
      {"a1 b2", "AB"},
      {"42", "42"},
      // Superscript digits and vulgar fractions are numbers (No).
      {"²½", "²½"},
      // Every white space character separates words, U+00A0 and U+2028 too.
      {"anna\u00a0maria", "AM"},
      {"anna\u2028maria", "AM"},
      // Marks and symbols are skipped, not separators.
      {"e\u0301mile ©zoe", "EZ"},
      // Invalid UTF-8 reads as U+FFFD, which is neither letter nor number.
      {"\xff"
       "bob \xc3",
       "BO"},
      // Simple case mapping: ß has no single upper-case letter, stays ß.
      {"ßa", "ßA"},
      {"ǆemal", "ǄE"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ComputeInitials(c.text), c.want) << c.text;
}

TEST(GetFirstValidRunesTest, KeepsAtMostTwo) {
  EXPECT_EQ(getFirstValidRunes("..abc"), "AB");
  EXPECT_EQ(getFirstValidRunes("!?"), "");
  EXPECT_EQ(getFirstValidRunes("я"), "Я");
}

}  // namespace
}  // namespace cryptoengine::service
