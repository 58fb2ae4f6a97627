#include "common/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace cryptoengine {
namespace {

TEST(QuoteTest, EscapesWhatDoesNotPrint) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"5d", R"("5d")"},
      {"v\n2", R"("v\n2")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"say \"hi\" \\ 'x'", R"("say \"hi\" \\ 'x'")"},
      {std::string("\0\x01\x1b\x1f", 4), R"("\x00\x01\x1b\x1f")"},
      {"del\x7f", R"("del\x7f")"},
      {"Привет, мир", R"("Привет, мир")"},
      {"日本語 €5 😀", R"("日本語 €5 😀")"},
      {"e\xcc\x81", "\"e\xcc\x81\""},  // combining mark prints
      // Bytes that are not valid UTF-8, one escape per byte.
      {"a\xff"
       "b",
       R"("a\xffb")"},
      {"\xc3", R"("\xc3")"},                          // truncated sequence
      {"\xc3(", R"("\xc3(")"},                        // bad continuation
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate U+D800
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\x80", R"("\x80")"},                          // stray continuation byte
      // Valid code points that do not print.
      {"\xc2\x85", R"("\u0085")"},  // C1 control NEL
      {"a\xc2\xa0"
       "b",
       R"("a\u00a0b")"},                // no-break space
      {"\xc2\xad", R"("\u00ad")"},      // soft hyphen
      {"\xe2\x80\x8b", R"("\u200b")"},  // zero-width space
      {"\xe2\x80\xa8", R"("\u2028")"},  // line separator
      {"\xe2\x80\xae"
       "abc",
       R"("\u202eabc")"},                       // right-to-left override
      {"\xef\xbb\xbf", R"("\ufeff")"},          // byte order mark
      {"\xee\x80\x80", R"("\ue000")"},          // private use
      {"\xef\xbf\xbf", R"("\uffff")"},          // noncharacter
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xf4\x8f\xbf\xbd", R"("\U0010fffd")"},  // private use plane 16
      {"\xf1\x80\x80\x80", R"("\U00040000")"},  // unassigned plane 4
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quote(c.text), c.quoted) << c.quoted;
  }
}

// `inner` in quotes, followed by "..." when the input was cut.
std::string Quoted(std::string_view inner, bool cut) {
  std::string out = "\"";
  out += inner;
  out += cut ? "\"..." : "\"";
  return out;
}

TEST(QuoteTest, QuotesABoundedPrefixOfLongText) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const std::string a(kMaxQuotedBytes, 'a');
  std::string escaped_ff;
  for (size_t i = 0; i < kMaxQuotedBytes; ++i) escaped_ff += "\\xff";
  const Case cases[] = {
      {a, Quoted(a, false)},
      {a + "b", Quoted(a, true)},
      {std::string(1 << 20, 'a'), Quoted(a, true)},
      // A two-byte letter that would cross the bound is left out whole.
      {a.substr(1) + "ж", Quoted(a.substr(1), true)},
      {a.substr(2) + "ж", Quoted(a.substr(2) + "ж", false)},
      // Bytes that are not UTF-8 count one each, escaped.
      {std::string(kMaxQuotedBytes + 1, '\xff'), Quoted(escaped_ff, true)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quote(c.text), c.quoted) << c.text.size() << " bytes";
  }
}

}  // namespace
}  // namespace cryptoengine
