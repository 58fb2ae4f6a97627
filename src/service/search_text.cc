/*
 * Finds where a query's words or stems occur in a plain text and cuts a snippet near the first
 * find; it also splits texts into single characters and words. buildSearchSnippet runs the chain:
 * split the query, find highlights, crop, then shift the highlights by the crop's offset. Matching
 * works on a lower-cased UTF-32 copy with one element per character, so an index there is also a
 * character position in the original, and cropSnippet turns positions back into byte offsets. A
 * findHighlights call shares one ticker among its searches, through which the call's context can
 * stop them.
 */
#include "service/search_text.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/context_ticker.h"
#include "textsearch/unicode_text.h"

namespace cryptoengine::service {
namespace {

using textsearch::NextCharacter;

// A first highlight starting at or before this character causes no cut.
constexpr int64_t kNoCutUpTo = 25;
// The characters looked back over for a cut point.
constexpr int64_t kLookBack = 23;
constexpr std::string_view kEllipsis = "...";
// Must equal the number of characters in kEllipsis: cropSnippet takes it off the offset so that
// shifted highlights allow for the prefix.
constexpr int64_t kEllipsisLength = 3;

constexpr size_t kDefaultSpellingLimit = 30;

// The characters of `text`, each lower-cased alone (an undecodable byte
// becomes U+FFFD), so positions in the result are positions in `text`.
std::u32string LowerCharacters(std::string_view text) {
  std::u32string out;
  // A character takes at least one byte, so the byte count is enough room for all of them.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    out.push_back(
        static_cast<char32_t>(textsearch::NextLowerCharacter(text, i)));
  }
  return out;
}

using WordAndStem = std::pair<std::string_view, std::string_view>;

// Word and stem are often equal, and XOR of two equal hashes is 0, so the second is multiplied
// first to keep such pairs from all colliding.
struct WordAndStemHash {
  size_t operator()(const WordAndStem& p) const {
    return std::hash<std::string_view>()(p.first) ^
           (std::hash<std::string_view>()(p.second) * 0x9E3779B97F4A7C15ULL);
  }
};

struct HighlightHash {
  size_t operator()(const Highlight& h) const {
    return std::hash<int64_t>()(h.start) ^
           (std::hash<int64_t>()(h.end) * 0x9E3779B97F4A7C15ULL);
  }
};

// Characters compared between two looks at the call's context.
constexpr uint64_t kStepsBetweenLooks = uint64_t{1} << 16;

// The first position of `pattern` in `text`, or nullopt, by Knuth-Morris-
// Pratt: at most 2 * (|text| + |pattern|) comparisons whatever the input.
// Fails with the context's error once the call is done.
// REQUIRES: `pattern` is not empty.
Result<std::optional<int64_t>> FindFirst(std::u32string_view text,
                                         std::u32string_view pattern,
                                         ContextTicker& ticker) {
  // border[i]: the length of the longest proper prefix of pattern[0..i]
  // that is also its suffix.
  std::vector<size_t> border(pattern.size(), 0);
  // For "abab" the table becomes {0, 0, 1, 2}. Position 0 has no proper prefix, hence the start at
  // 1.
  for (size_t i = 1, k = 0; i < pattern.size(); ++i) {
    if (Status st = ticker.Tick(); !st) return Fail(st.error());
    while (k > 0 && pattern[i] != pattern[k]) k = border[k - 1];
    if (pattern[i] == pattern[k]) ++k;
    border[i] = k;
  }
  // k is the length of the pattern prefix that ends at text[i]; a mismatch shortens it through the
  // table and never moves i back. Searching "abaabab" for "abab", k reaches 3 at i = 2, falls to 1
  // at i = 3 and reaches 4 at i = 6, which gives position 6 + 1 - 4 = 3.
  for (size_t i = 0, k = 0; i < text.size(); ++i) {
    if (Status st = ticker.Tick(); !st) return Fail(st.error());
    while (k > 0 && text[i] != pattern[k]) k = border[k - 1];
    if (text[i] == pattern[k]) ++k;
    if (k == pattern.size()) return static_cast<int64_t>(i + 1 - k);
  }
  return std::nullopt;
}

}  // namespace

bool IsLetterOrNumber(int32_t c) {
  return c >= 0 && (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

std::vector<std::string> spellToCharsFullTextSearch(std::string_view text,
                                                    size_t limit) {
  if (limit == 0) limit = kDefaultSpellingLimit;
  std::vector<std::string> chars;
  for (size_t i = 0; i < text.size() && chars.size() < limit;) {
    const size_t start = i;
    // NextCharacter moves i past the character it reads, so [start, i) are that character's bytes.
    if (IsLetterOrNumber(NextCharacter(text, i))) {
      chars.emplace_back(text.substr(start, i - start));
    }
  }
  return chars;
}

// The views point into the bytes of `query`, which must outlive them.
std::vector<std::string_view> splitQueryToWords(std::string_view query) {
  std::vector<std::string_view> words;
  size_t word_start = std::string_view::npos;
  for (size_t i = 0; i < query.size();) {
    const size_t start = i;
    if (IsLetterOrNumber(NextCharacter(query, i))) {
      if (word_start == std::string_view::npos) word_start = start;
    } else if (word_start != std::string_view::npos) {
      words.push_back(query.substr(word_start, start - word_start));
      word_start = std::string_view::npos;
    }
  }
  // A word that reaches the end of the query has no separator after it to close it.
  if (word_start != std::string_view::npos) {
    words.push_back(query.substr(word_start));
  }
  return words;
}

std::string FormatHighlight(const Highlight& highlight) {
  return fmt::format("{}:{}", highlight.start, highlight.end);
}

Result<std::vector<Highlight>> findHighlights(
    const CallContext& ctx, std::span<const std::string> stems,
    std::span<const std::string_view> words, std::string_view text) {
  const std::u32string lowered = LowerCharacters(text);
  const std::u32string_view t = lowered;
  ContextTicker ticker(ctx, kStepsBetweenLooks);
  // First position of each candidate looked up so far; repeated words and
  // stems of a long query are searched for once.
  std::unordered_map<std::u32string, std::optional<int64_t>> found;
  auto first_occurrence =
      [&](std::u32string candidate) -> Result<std::optional<int64_t>> {
    // The empty check keeps FindFirst's precondition; a candidate longer than the text cannot
    // occur, so no border table is built for it.
    if (candidate.empty() || candidate.size() > t.size()) return std::nullopt;
    // The entry goes in before the search, and the search reads its pattern from the map's key. If
    // the search fails, the unfilled entry is not read again, because the whole call fails with
    // it.
    auto [it, inserted] = found.try_emplace(std::move(candidate));
    if (!inserted) return it->second;
    Result<std::optional<int64_t>> k = FindFirst(t, it->first, ticker);
    if (!k) return Fail(k.error());
    it->second = *k;
    return it->second;
  };

  std::vector<Highlight> highlights;
  std::unordered_set<Highlight, HighlightHash> recorded;
  // A (word, stem) pair met again yields what it yielded the first time.
  std::unordered_set<WordAndStem, WordAndStemHash> seen;
  for (size_t i = 0; i < stems.size(); ++i) {
    // Ticks come before the duplicate check, so a long run of repeated pairs still looks at the
    // context.
    if (Status st = ticker.Tick(); !st) return Fail(st.error());
    const std::string_view word = i < words.size() ? words[i] : "";
    if (!seen.insert({word, stems[i]}).second) continue;
    std::u32string stem = LowerCharacters(stems[i]);
    std::vector<std::u32string> candidates;
    if (i < words.size()) {
      std::u32string lower_word = LowerCharacters(word);
      if (lower_word != stem) candidates.push_back(std::move(lower_word));
    }
    candidates.push_back(std::move(stem));
    for (std::u32string& candidate : candidates) {
      // Taken before the move below, which may leave the candidate empty.
      const auto length = static_cast<int64_t>(candidate.size());
      Result<std::optional<int64_t>> k = first_occurrence(std::move(candidate));
      if (!k) return Fail(k.error());
      if (!k->has_value()) continue;
      const Highlight h{**k, **k + length};
      if (recorded.insert(h).second) highlights.push_back(h);
      // The first candidate found ends the search for this stem, even if its highlight was already
      // recorded. In "Мои кошки спят" the word "кошки" gives {4, 9}, and the stem "кошк", which
      // would give {4, 8}, is not tried.
      break;
    }
  }
  return highlights;
}

Snippet cropSnippet(std::string_view text,
                    std::span<const Highlight> highlights) {
  Snippet whole{std::string(text), 0};
  if (highlights.empty()) return whole;
  // The first highlight in stem order, not the leftmost in the text; others may lie before the
  // cut, and adjustHighlights drops or clamps those.
  const int64_t a = highlights.front().start;
  if (a <= kNoCutUpTo) return whole;

  std::vector<UChar32> chars;
  std::vector<size_t> starts;
  for (size_t i = 0; i < text.size();) {
    starts.push_back(i);
    chars.push_back(NextCharacter(text, i));
  }
  // The extra entry makes starts[d + 1] valid when d is the last character; the snippet is then
  // the bare ellipsis.
  starts.push_back(text.size());
  const auto n = static_cast<int64_t>(chars.size());
  if (a - kLookBack >= n) return whole;

  // The last separator of the first run of separators in the window.
  int64_t c = 0;
  // c == 0 also means that no run has been met, so a lone separator at the window's first
  // character does not end the scan, and a later run can still set the cut.
  for (int64_t i = 0; i < kLookBack && a - kLookBack + i < n; ++i) {
    if (!IsLetterOrNumber(chars[a - kLookBack + i])) {
      c = i;
    } else if (c > 0) {
      break;
    }
  }
  // With the first highlight at 40 the window is 17 to 39. A lone separator at 30 gives c = 13 and
  // d = 30, so the text resumes at 31 and the offset is 28; the highlight then starts at 12, after
  // three dots and nine characters. Since a is at least 26, d is at least 3 and a cut's offset at
  // least 1, which leaves offset 0 to mean no cut.
  const int64_t d = a - kLookBack + c;
  if (d >= n) return whole;
  std::string snippet(kEllipsis);
  snippet.append(text.substr(starts[d + 1]));
  return {std::move(snippet), d + 1 - kEllipsisLength};
}

std::vector<Highlight> adjustHighlights(std::span<const Highlight> highlights,
                                        int64_t offset, int64_t length) {
  if (offset == 0) return {highlights.begin(), highlights.end()};
  std::vector<Highlight> adjusted;
  for (const Highlight& h : highlights) {
    const int64_t s = h.start - offset;
    const int64_t e = h.end - offset;
    // Ends are exclusive, so with offset 28 a highlight {20, 28} ends at 0 and is dropped, while
    // {25, 30} becomes {-3, 2} and is clamped to {0, 2}.
    if (e > 0 && s < length) {
      adjusted.push_back({std::max<int64_t>(s, 0), std::min(e, length)});
    }
  }
  return adjusted;
}

Result<SearchSnippet> buildSearchSnippet(const CallContext& ctx,
                                         std::string_view text,
                                         std::string_view query,
                                         std::span<const std::string> stems) {
  const std::vector<std::string_view> words = splitQueryToWords(query);
  Result<std::vector<Highlight>> found =
      findHighlights(ctx, stems, words, text);
  if (!found) return Fail(found.error());
  if (found->empty()) return SearchSnippet{std::string(text), {}};
  Snippet snippet = cropSnippet(text, *found);
  // The length is in characters, like the highlights, and includes the ellipsis; a byte count
  // would let ends run past a non-ASCII snippet.
  std::vector<Highlight> highlights = adjustHighlights(
      *found, snippet.offset,
      static_cast<int64_t>(textsearch::CountCharacters(snippet.text)));
  if (highlights.empty()) return SearchSnippet{std::string(text), {}};
  return SearchSnippet{std::move(snippet.text), std::move(highlights)};
}

}  // namespace cryptoengine::service
