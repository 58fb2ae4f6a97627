#include "service/search_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cryptoengine::service {
namespace {

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SpellToCharsTest, KeepsTheFirstLettersAndNumbersOnly) {
  struct Case {
    std::string text;
    size_t limit;
    std::vector<std::string> want;
  };
  const std::string thirty_five = Repeat("ab", 17) + "z";
  std::vector<std::string> first_thirty;
  for (int i = 0; i < 30; ++i) first_thirty.push_back(i % 2 ? "b" : "a");
  const Case cases[] = {
      {"иван петров", 30, {"и", "в", "а", "н", "п", "е", "т", "р", "о", "в"}},
      {"a-b, c!\t1²", 30, {"a", "b", "c", "1", "²"}},  // ² is a number (No)
      {"…!? \n", 30, {}},
      {thirty_five, 30, first_thirty},
      {thirty_five, 0, first_thirty},          // 0 means 30
      {"a, b; c", 2, {"a", "b"}},              // separators do not count
      {"x\xff\xc3y\xe2\x82", 30, {"x", "y"}},  // undecodable bytes dropped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(spellToCharsFullTextSearch(c.text, c.limit), c.want);
  }
}

TEST(SplitQueryToWordsTest, RunsOfLettersAndNumbersInTheirCase) {
  struct Case {
    std::string query;
    std::vector<std::string_view> want;
  };
  const Case cases[] = {
      {"", {}},
      {" ,.! ", {}},
      {"Привет, Мир!", {"Привет", "Мир"}},
      {"e-mail  2024\tгод", {"e", "mail", "2024", "год"}},
      {"ab\xff"
       "cd",
       {"ab", "cd"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(splitQueryToWords(c.query), c.want);
  }
}

TEST(FindHighlightsTest, WordThenStemFirstOccurrenceInStemOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> stems;
    std::vector<std::string_view> words;
    std::string text;
    std::vector<Highlight> want;
  };
  const Case cases[] = {
      // The word differs from its stem and is found first; code points.
      {"word first", {"кошк"}, {"кошки"}, "Мои кошки спят", {{4, 9}}},
      // The word is absent, its stem is found.
      {"stem second", {"кошк"}, {"кошки"}, "Мои кошка спит", {{4, 8}}},
      // Inside a longer word, case ignored.
      {"no word boundaries", {"кот"}, {"кот"}, "СКОТИНА", {{1, 4}}},
      {"first occurrence", {"ab"}, {"ab"}, "xab ab", {{1, 3}}},
      {"repeated word once",
       {"дом", "дом"},
       {"дом", "дом"},
       "мой дом",
       {{4, 7}}},
      // Stem order, not text order.
      {"stem order", {"b", "a"}, {"b", "a"}, "a b", {{2, 3}, {0, 1}}},
      // The stop word "и" took index 0: the stem of "кошки" is paired with
      // it and found as the letter и; the next stem meets "кошки".
      {"pairing by index",
       {"кошк", "спят"},
       {"и", "кошки", "спят"},
       "кошки спят",
       {{4, 5}, {0, 5}}},
      {"absent", {"zzz"}, {"zzz"}, "abc", {}},
      {"longer than the text", {"abcd"}, {"abcd"}, "abc", {}},
      {"more stems than words", {"a", "b"}, {"a"}, "ba", {{1, 2}, {0, 1}}},
      // Partial matches that overlap the real one.
      {"overlap", {"aab"}, {"aab"}, "aaab", {{1, 4}}},
      {"border", {"abab"}, {"abab"}, "abaabab", {{3, 7}}},
      {"almost", {"aaab"}, {"aaab"}, "aaaa aab", {}},
      // An undecodable byte counts as one character.
      {"bad byte",
       {"b"},
       {"b"},
       "a\xff"
       "b",
       {{2, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = findHighlights(CallContext(), c.stems, c.words, c.text);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(FindHighlightsTest, StopsWhenTheCallIsDone) {
  std::stop_source stop;
  stop.request_stop();
  const CallContext done = CallContext().WithStopToken(stop.get_token());
  // Candidates to search for, and ones too long to be searched for.
  for (const std::string stem : {"a", "abcd"}) {
    SCOPED_TRACE(stem);
    const std::vector<std::string> stems = {stem};
    const std::vector<std::string_view> words = {stem};
    auto got = findHighlights(done, stems, words, "abc");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "context canceled");
  }
}

// The time the searches get; a thread-sanitized build runs them some ten
// times slower.
#if defined(__SANITIZE_THREAD__)
constexpr std::chrono::seconds kSearchTime{60};
#else
constexpr std::chrono::seconds kSearchTime{5};
#endif

// Inputs whose naive search takes ten seconds and more end in a small
// fraction of the deadline with the right answer. Each ends with a new
// candidate, so a search that ran past the deadline fails there.
TEST(FindHighlightsTest, HostileQueriesFinishWellInsideTheDeadline) {
  auto expect_found = [](std::vector<std::string> stems, std::string_view text,
                         size_t want) {
    stems.push_back("zz");
    const std::vector<std::string_view> words(stems.begin(), stems.end());
    const CallContext ctx =
        CallContext().WithDeadline(DeadlineAfter(kSearchTime));
    auto got = findHighlights(ctx, stems, words, text);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->size(), want);
  };
  {
    SCOPED_TRACE("a long word that matches everywhere but at its end");
    expect_found({Repeat("a", 100'000) + "b", "c"}, Repeat("a", 300'000), 0);
  }
  {
    SCOPED_TRACE("ten thousand highlights, then one of them many times");
    std::string numbers;
    std::vector<std::string> stems;
    for (int i = 0; i < 10'000; ++i) {
      numbers += std::to_string(i) + " ";
      stems.push_back(std::to_string(i));
    }
    stems.resize(stems.size() + 2'000'000, "9999");
    expect_found(std::move(stems), numbers, 10'000);
  }
}

TEST(CropSnippetTest, CutsAfterTheFirstSeparatorRunBeforeTheHighlight) {
  // Characters 17..39: only 30 is a separator.
  const std::string worked =
      Repeat("x", 30) + " " + Repeat("y", 9) + "hello tail";
  const std::string cyrillic =
      Repeat("ж", 30) + " " + Repeat("ы", 9) + "слово конец";
  // Characters 18..39 are letters; 17 is a space.
  const std::string glued = Repeat("x", 17) + " " + Repeat("y", 22) + "hello";
  struct Case {
    const char* name;
    std::string text;
    std::vector<Highlight> highlights;
    std::string want_text;
    int64_t want_offset;
  };
  const Case cases[] = {
      {"worked cut",
       worked,
       {{40, 45}},
       "..." + Repeat("y", 9) + "hello tail",
       28},
      {"code points",
       cyrillic,
       {{40, 45}},
       "..." + Repeat("ы", 9) + "слово конец",
       28},
      {"no separator run",
       glued,
       {{40, 45}},
       "..." + Repeat("y", 22) + "hello",
       15},
      {"at 25 no cut", worked, {{25, 26}}, worked, 0},
      {"at 26 cut",
       Repeat("x", 26) + "y",
       {{26, 27}},
       "..." + Repeat("x", 22) + "y",
       1},
      {"no highlight", worked, {}, worked, 0},
      {"window past the end", "short text", {{40, 45}}, "short text", 0},
      // Separators up to the window's last character: the snippet may
      // start right at the highlight.
      {"separators to the end",
       Repeat("x", 10) + Repeat(" ", 20) + "word",
       {{30, 34}},
       "...word",
       27},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Snippet got = cropSnippet(c.text, c.highlights);
    EXPECT_EQ(got.text, c.want_text);
    EXPECT_EQ(got.offset, c.want_offset);
  }
}

TEST(AdjustHighlightsTest, ShiftsClampsAndDrops) {
  struct Case {
    const char* name;
    std::vector<Highlight> in;
    int64_t offset;
    int64_t length;
    std::vector<Highlight> want;
  };
  const Case cases[] = {
      {"offset 0 unchanged", {{50, 60}, {1, 2}}, 0, 10, {{50, 60}, {1, 2}}},
      {"worked", {{40, 45}}, 28, 30, {{12, 17}}},
      {"before the cut is dropped", {{40, 45}, {10, 20}}, 28, 30, {{12, 17}}},
      {"end at the cut is dropped", {{40, 45}, {20, 28}}, 28, 30, {{12, 17}}},
      {"straddling starts at 0",
       {{40, 45}, {25, 30}},
       28,
       30,
       {{12, 17}, {0, 2}}},
      {"past the end is clamped", {{40, 70}}, 28, 30, {{12, 30}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(adjustHighlights(c.in, c.offset, c.length), c.want);
  }
}

TEST(BuildSearchSnippetTest, CutsAndShiftsHighlights) {
  const std::string text =
      Repeat("x", 30) + " " + Repeat("y", 9) + "hello tail";
  const std::vector<std::string> stems = {"hello", "zzz"};
  auto got = buildSearchSnippet(CallContext(), text, "Hello zzz", stems);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->text, "..." + Repeat("y", 9) + "hello tail");
  EXPECT_EQ(got->highlights, (std::vector<Highlight>{{12, 17}}));
  EXPECT_EQ(FormatHighlight(got->highlights[0]), "12:17");

  auto none = buildSearchSnippet(CallContext(), text, "zzz", {{"zzz"}});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->text, text);
  EXPECT_TRUE(none->highlights.empty());
}

}  // namespace
}  // namespace cryptoengine::service
