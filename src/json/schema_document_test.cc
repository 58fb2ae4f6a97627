/*
 * Exercises ParseJSON through its public interface: decoded values, duplicate keys, malformed
 * texts, and the limits on depth and number range. Each test parses short literal or generated
 * texts and reads the results back through root(), Find and Item.
 */
#include "json/schema_document.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace cryptoengine::json {
namespace {

using testing::HasSubstr;

TEST(ParseJSON, KeepsNumberTextAndDecodesStrings) {
  auto doc = ParseJSON(R"( {"n": 1.50e2, "big": 123456789012345678901234567890,
                          "s": "a\u00e9\ud83d\ude00\n\"", "lone": "\udc00",
                          "arr": [true, false, null, {}, []]} )");
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  const Value* v = &doc->root();
  EXPECT_EQ(v->Find("n")->text(), "1.50e2");
  EXPECT_EQ(v->Find("n")->number(), 150);
  EXPECT_TRUE(v->Find("n")->exact_double());
  EXPECT_EQ(v->Find("big")->text(), "123456789012345678901234567890");
  // Thirty significant digits exceed the 15 that a double is trusted to hold, though the text is
  // kept whole.
  EXPECT_FALSE(v->Find("big")->exact_double());
  EXPECT_EQ(v->Find("s")->text(), "a\xC3\xA9\xF0\x9F\x98\x80\n\"");
  // A low surrogate with no high one before it becomes U+FFFD, three bytes in UTF-8.
  EXPECT_EQ(v->Find("lone")->text(), "\xEF\xBF\xBD");
  ASSERT_EQ(v->Find("arr")->size(), 5u);
  EXPECT_EQ(v->Find("arr")->Item(3)->kind(), Kind::kObject);
}

TEST(ParseJSON, DuplicateKeyKeepsLastValue) {
  auto v = ParseJSON(R"({"a": 1, "b": 2, "a": 3})");
  ASSERT_TRUE(v.has_value());
  // Three members are written, but the overridden one is not counted.
  ASSERT_EQ(v->root().size(), 2u);
  EXPECT_EQ(v->root().Find("a")->text(), "3");
}

TEST(ParseJSON, RefusesMalformedInput) {
  const char* bad[] = {
      "",        "  ",        "{",       "[1,]", "{\"a\":1,}", "01",
      "1.",      "-",         "1e",      "+1",   "NaN",        "'a'",
      "\"\\x\"", "\"a",       "[1] [2]", "tru",  "\"\x01\"",   "\"\xC3\x28\"",
      "{1: 2}",  "\"\\u12\"",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(ParseJSON(text).has_value()) << text;
  }
}

TEST(ParseJSON, BoundsNestingAndNumberRange) {
  std::string ok =
      std::string(kMaxNestingDepth, '[') + std::string(kMaxNestingDepth, ']');
  EXPECT_TRUE(ParseJSON(ok).has_value());
  // One level more than the limit, so the innermost bracket is refused.
  auto deep = ParseJSON("[" + ok + "]");
  ASSERT_FALSE(deep.has_value());
  EXPECT_THAT(deep.error().message(), HasSubstr("nesting deeper than"));
  EXPECT_FALSE(ParseJSON(std::string(10'000'000, '{')).has_value());

  EXPECT_TRUE(ParseJSON("1e400").has_value());
  EXPECT_FALSE(ParseJSON("-1e400", {.finite_numbers = true}).has_value());
  // Underflow is not overflow: the value rounds to zero and is accepted even with finite_numbers
  // set.
  auto tiny = ParseJSON("1e-400", {.finite_numbers = true});
  ASSERT_TRUE(tiny.has_value());
  EXPECT_EQ(tiny->root().number(), 0);
}

}  // namespace
}  // namespace cryptoengine::json
