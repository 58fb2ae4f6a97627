/*
 * Exercises patterns from ECMA text through translation and compilation to a search, and checks
 * that the two engines share the work as intended. Some cases look only at the final answer, while
 * others call SearchBounded first to see whether PCRE2 settles it or leaves it to RE2. The rest
 * cover refusals, at compile time or when a long value needs an expression RE2 cannot build.
 */
#include "json/schema_regex.h"

#include <gtest/gtest.h>

#include <string>

namespace cryptoengine::json {
namespace {

// Compile and search errors are recorded as test failures and then read as false, so an
// EXPECT_FALSE caller still fails on a pattern that was refused. The streamed error() is evaluated
// only when its check fails.
bool Matches(const char* pattern, const std::string& subject) {
  auto re = Pattern::Compile(pattern);
  EXPECT_TRUE(re.has_value()) << pattern << ": " << re.error().message();
  if (!re.has_value()) return false;
  auto found = (*re)->Search(subject);
  EXPECT_TRUE(found.has_value()) << pattern << ": " << found.error().message();
  return found.value_or(false);
}

TEST(SchemaRegex, ReadsEcmaForms) {
  EXPECT_TRUE(Matches("^\\s$", "\xC2\xA0"));       // U+00A0 is space
  EXPECT_FALSE(Matches("^\\S$", "\xE2\x80\xA8"));  // U+2028 is space
  EXPECT_TRUE(Matches("^\\u00e9$", "\xC3\xA9"));
  // The surrogate pair is joined into one code point: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
  EXPECT_TRUE(Matches("^\\ud83d\\ude00$", "\xF0\x9F\x98\x80"));
  EXPECT_TRUE(Matches("^\\u{1F600}$", "\xF0\x9F\x98\x80"));
  // A control letter is taken modulo 32: 'J' is 74, which leaves 10, the line feed.
  EXPECT_TRUE(Matches("^\\cJ$", "\n"));
  EXPECT_TRUE(Matches("^\\p{Letter}+$", "\xC3\xA9t\xC3\xA9"));
  EXPECT_FALSE(Matches("^\\d$", "\xD9\xA3"));  // Arabic-Indic three
  EXPECT_FALSE(Matches("^\\w$", "\xC3\xA9"));
  EXPECT_FALSE(Matches("^.$", "\r"));
  EXPECT_TRUE(Matches("^.$", "\xC3\xA9"));  // one code point
  EXPECT_TRUE(Matches("(?<year>\\d{4})", "in 2024"));
  EXPECT_TRUE(Matches("a\\/b", "a/b"));
  EXPECT_TRUE(Matches("b", "abc"));  // unanchored
}

TEST(SchemaRegex, ReadsWhatTheEnginesSpellDifferently) {
  EXPECT_FALSE(Matches("a$", "a\n"));  // "$" is the end of the value only
  EXPECT_TRUE(Matches("(?m)a$", "a\nb"));
  EXPECT_TRUE(Matches("^\\v$", "\v"));  // a vertical tab, not a class
  EXPECT_FALSE(Matches("^\\v$", "\n"));
  EXPECT_TRUE(Matches("^[\\S]$", "\v"));  // in a class, "\S" keeps "\v"
  EXPECT_FALSE(Matches("^[\\S]$", " "));
  // Read as (1 * 8 + 0) * 8 + 1 = 65. A lone digit would be refused as a back-reference.
  EXPECT_TRUE(Matches("^\\101$", "A"));  // octal
  EXPECT_TRUE(Matches("^\\Q.*\\E$", ".*"));
  EXPECT_TRUE(Matches("^[\\p{L}\\p{N} ]{0,12}$", "\xC3\xA9t\xC3\xA9 42"));
  EXPECT_FALSE(Matches("^[\\p{L}\\p{N} ]{0,12}$", "thirteen long"));
}

TEST(SchemaRegex, LongValuesAndLimitsReachTheLinearEngine) {
  // At 1024 bytes this is declined on size alone, before PCRE2 runs; the 128-byte run below is
  // short enough to be tried.
  const std::string long_run(kBoundedSubjectBytes * 4, 'a');
  const std::string short_run(kBoundedSubjectBytes / 2, 'a');
  struct Case {
    const char* pattern;
    std::string subject;
    bool bounded_answers;  // whether PCRE2 alone answers
    bool want;
  };
  const Case cases[] = {
      {"^a+$", long_run, false, true},
      {"^a+$", long_run + "b", false, false},
      {"\\d+[xy]", long_run, false, false},
      // Exponential backtracking: PCRE2 reaches its limit.
      {"^(a|aa)+$", short_run + "b", false, false},
      {"^(a|aa)+$", short_run, true, true},
  };
  // SearchBounded shows which engine answers, then Search must give the right result either way.
  // For the 129-byte backtracking subject the limit is 1000 + 8 * 129 = 2032 steps, too few to
  // rule out every split into "a" and "aa".
  for (const Case& c : cases) {
    auto re = Pattern::Compile(c.pattern);
    ASSERT_TRUE(re.has_value()) << c.pattern;
    EXPECT_EQ((*re)->SearchBounded(c.subject).has_value(), c.bounded_answers)
        << c.pattern;
    auto found = (*re)->Search(c.subject);
    ASSERT_TRUE(found.has_value()) << c.pattern;
    EXPECT_EQ(*found, c.want) << c.pattern;
  }
}

TEST(SchemaRegex, LongValueFailsClearlyWhereRE2CannotCompile) {
  // RE2 spells out each count of a class: a thousand copies of these
  // classes pass its memory bound. Short values never need it.
  auto re = Pattern::Compile("^[\\p{L}\\p{N} ]{0,1000}$");
  // Compile succeeds because the whole expression is built only for PCRE2 here; RE2 builds it on
  // first need.
  ASSERT_TRUE(re.has_value());
  EXPECT_EQ((*re)->Search("short text"), true);
  // One byte over the bound skips PCRE2, so Search has to build the RE2 form and report its
  // failure.
  auto found = (*re)->Search(std::string(kBoundedSubjectBytes + 1, 'a'));
  ASSERT_FALSE(found.has_value());
  // Only the start of the message is compared, leaving RE2's own wording free to vary.
  EXPECT_EQ(found.error().message().rfind(
                "pattern \"^[\\p{L}\\p{N} ]{0,1000}$\" cannot be matched "
                "against a value of 257 bytes: ",
                0),
            0u)
      << found.error().message();
}

TEST(SchemaRegex, RefusesWhatEitherEngineCannotRunAlike) {
  // Refusals come from two stages. Translation rejects most of these, such as "(a{100}){11}" with
  // 100 * 11 = 1100, while "[" and "a{2,1}" pass through it and are rejected by PCRE2. Both must
  // carry the same message prefix.
  for (const char* pattern : {"(a)\\1",
                              "a(?=b)",
                              "a(?!b)",
                              "(?<=a)b",
                              "(?<!a)b",
                              "\\k<x>",
                              "[",
                              "a{2,1}",
                              "a{1001}",
                              "(a{100}){11}",
                              "a*+",
                              "a{2}+",
                              "(?>a)",
                              "(?x)a",
                              "(*UTF)a",
                              "(?|a)",
                              "\\h",
                              "\\E",
                              "\\Z",
                              "\\x4",
                              "[\\b]",
                              "\\p{Xan}",
                              "\\p{L&}",
                              "\\8",
                              "\\u12",
                              "(?i)\\p{Lu}",
                              "(?i:a)|\\P{Greek}"}) {
    auto re = Pattern::Compile(pattern);
    ASSERT_FALSE(re.has_value()) << pattern;
    EXPECT_EQ(re.error().message().rfind("invalid pattern \"", 0), 0u);
  }
  // Within the limit, and a count's product taken along nesting only.
  for (const char* pattern : {"a{1000}", "(a{10}){100}", "(a{999})b{999}"}) {
    // Nesting multiplies, so 10 * 100 lands exactly on the limit of 1000. In the last pattern "b"
    // starts a new atom with product 1, so the two 999s are not multiplied.
    EXPECT_TRUE(Pattern::Compile(pattern).has_value()) << pattern;
  }
}

}  // namespace
}  // namespace cryptoengine::json
