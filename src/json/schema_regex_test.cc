#include "json/schema_regex.h"

#include <gtest/gtest.h>

namespace cryptoengine::json {
namespace {

bool Matches(const char* pattern, const char* subject) {
  auto re = CompilePattern(pattern);
  EXPECT_TRUE(re.has_value()) << pattern << ": " << re.error().message();
  return re.has_value() && RE2::PartialMatch(subject, **re);
}

TEST(SchemaRegex, ReadsEcmaForms) {
  EXPECT_TRUE(Matches("^\\s$", "\xC2\xA0"));       // U+00A0 is space
  EXPECT_FALSE(Matches("^\\S$", "\xE2\x80\xA8"));  // U+2028 is space
  EXPECT_TRUE(Matches("^\\u00e9$", "\xC3\xA9"));
  EXPECT_TRUE(Matches("^\\ud83d\\ude00$", "\xF0\x9F\x98\x80"));
  EXPECT_TRUE(Matches("^\\u{1F600}$", "\xF0\x9F\x98\x80"));
  EXPECT_TRUE(Matches("^\\cJ$", "\n"));
  EXPECT_TRUE(Matches("^\\p{Letter}+$", "\xC3\xA9t\xC3\xA9"));
  EXPECT_FALSE(Matches("^\\d$", "\xD9\xA3"));  // Arabic-Indic three
  EXPECT_FALSE(Matches("^.$", "\r"));
  EXPECT_TRUE(Matches("^.$", "\xC3\xA9"));  // one code point
  EXPECT_TRUE(Matches("(?<year>\\d{4})", "in 2024"));
  EXPECT_TRUE(Matches("a\\/b", "a/b"));
  EXPECT_TRUE(Matches("b", "abc"));  // unanchored
}

TEST(SchemaRegex, RefusesWhatRE2CannotRun) {
  for (const char* pattern :
       {"(a)\\1", "a(?=b)", "a(?!b)", "(?<=a)b", "[", "a{2,1}"}) {
    auto re = CompilePattern(pattern);
    ASSERT_FALSE(re.has_value()) << pattern;
    EXPECT_EQ(re.error().message().rfind("invalid pattern \"", 0), 0u);
  }
}

}  // namespace
}  // namespace cryptoengine::json
