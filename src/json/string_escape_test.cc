/*
 * Checks JSON string escaping and unescaping on string bodies, the bytes between the quotes.
 * Tables pair inputs with exact expected bytes for each direction, and a round trip over all 256
 * byte values ties the two together. UnescapeBytes yields a view, so its input and scratch string
 * must outlive the result, while EscapeString and AppendRune append to the caller's string.
 */
#include "json/string_escape.h"

#include <string>
#include <string_view>

#include "gtest/gtest.h"

namespace cryptoengine::json {
namespace {

using namespace std::string_literals;

TEST(UnescapeBytesTest, BodyWithoutBackslashIsReturnedWithoutCopy) {
  std::string scratch;
  std::string_view raw = "caf\xC3\xA9 {\"}";
  std::string_view decoded = UnescapeBytes(raw, scratch);
  // Equal pointers, not just equal text, prove that the view still refers to the input.
  EXPECT_EQ(decoded.data(), raw.data());
  EXPECT_EQ(decoded.size(), raw.size());
}

TEST(UnescapeBytesTest, DecodesEveryEscape) {
  struct Case {
    std::string raw;
    std::string decoded;
  };
  const Case cases[] = {
      {R"(a\"b)", "a\"b"},
      {R"(\/\\)", "/\\"},
      {R"(\b\f\n\r\t)", "\b\f\n\r\t"},
      {R"(x\u0041y)", "xAy"},
      {R"(\u00e9\u00E9)", "\xC3\xA9\xC3\xA9"},
      {R"(\u20ac)", "\xE2\x82\xAC"},
      {R"(\u0000)", "\0"s},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(\uD83D\uDE00!)", "\xF0\x9F\x98\x80!"},
      // Surrogates that do not form a pair become U+FFFD.
      {R"(\ud83d)", "\xEF\xBF\xBD"},
      {R"(\ude00)", "\xEF\xBF\xBD"},
      {R"(\ud83dx)", "\xEF\xBF\xBDx"},
      {R"(\ud83d\u0041)",
       "\xEF\xBF\xBD"
       "A"},
      {R"(\ud83d\ud83d\ude00)", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"(\ud83d\n)", "\xEF\xBF\xBD\n"},
      // Fewer than four bytes after \u: \u is dropped, the rest kept.
      {R"(ab\u12)", "ab12"},
      {R"(ab\u)", "ab"},
      {R"(\u1\n)", "1\\n"},
      // A non-hex digit: the backslash is dropped as for any other byte.
      {R"(\u12g4)", "u12g4"},
      {R"(\q\')", "q'"},
      {"abc\\", "abc\\"},
  };
  for (const Case& c : cases) {
    // Leftover scratch content must not leak into the decoded result.
    std::string scratch = "stale";
    EXPECT_EQ(UnescapeBytes(c.raw, scratch), c.decoded) << c.raw;
  }
}

TEST(EscapeStringTest, EscapesQuoteBackslashAndControlBytesOnly) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a\"b\\c", R"(a\"b\\c)"},
      {"\b\t\n\f\r", R"(\b\t\n\f\r)"},
      {"\x01\x1f\0"s, R"(\u0001\u001f\u0000)"},
      {"/\x7f\xC3\xA9\xFF", "/\x7f\xC3\xA9\xFF"},
  };
  for (const Case& c : cases) {
    // The prefix must survive, since escaping appends rather than overwrites.
    std::string out = "pre:";
    EscapeString(c.text, out);
    EXPECT_EQ(out, "pre:" + c.escaped);
  }
}

TEST(EscapeStringTest, UnescapeRestoresEveryByte) {
  std::string all;
  // The counter is an int because a char could never reach 256 to end the loop.
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  std::string escaped, scratch;
  EscapeString(all, escaped);
  EXPECT_EQ(UnescapeBytes(escaped, scratch), all);
}

TEST(AppendRuneTest, EncodesEachUtf8Length) {
  std::string out;
  // Past 0x24, these are the edges of the two-, three- and four-byte ranges: 0x7FF gives DF BF,
  // 0x800 gives E0 A0 80.
  for (uint32_t rune : {0x24u, 0x7FFu, 0x800u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    AppendRune(rune, out);
  }
  EXPECT_EQ(out,
            "\x24\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF"
            "\xBF");
}

}  // namespace
}  // namespace cryptoengine::json
