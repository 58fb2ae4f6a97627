// The plain-text steps of encrypted search: the characters of a SPELLING
// artefact, the words of a query, highlights and snippets. Nothing here
// encrypts; service_search.cc seals what these steps produce.
//
// Texts are UTF-8 that may be ill-formed; positions count characters (code
// points), and every byte that does not start a well-formed sequence counts
// as one character that is neither a letter nor a number.
//
// Thread-safe: no state is kept between calls.
#ifndef CRYPTO_ENGINE_SERVICE_SEARCH_TEXT_H_
#define CRYPTO_ENGINE_SERVICE_SEARCH_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/call_context.h"
#include "common/error.h"

namespace cryptoengine::service {

// The word-character test of search, the complement of the pattern
// "[^\p{L}\p{N}]": true for Unicode letters (general category L) and numbers
// (category N), by ICU's general-category data; false for undecodable bytes
// (negative values).
bool IsLetterOrNumber(int32_t c);

// The first `limit` letters and numbers of `text` (30 when `limit` is 0),
// one character per entry, in order; every other character is dropped and
// does not count.
std::vector<std::string> spellToCharsFullTextSearch(std::string_view text,
                                                    size_t limit);

// The maximal runs of letters and numbers of `query`, in order and in their
// original case.
std::vector<std::string_view> splitQueryToWords(std::string_view query);

// A highlight: characters [start, end) of a text.
struct Highlight {
  int64_t start;
  int64_t end;
  bool operator==(const Highlight&) const = default;
};

// "start:end".
std::string FormatHighlight(const Highlight& highlight);

// For each stem, by index i: the first occurrence in the lower-cased `text`
// of the lower-cased i-th word (when there is one and it differs from the
// lower-cased stem), else of the stem; found anywhere, word boundaries
// ignored. Each stem gives at most one highlight; equal highlights are kept
// once; the result is in stem order.
// Each distinct candidate is searched for once, in time linear in its length
// and the text's. Fails with the context's error once `ctx` is done (looked
// at while searching and between stems), so a huge query over a huge text
// stops at the call's deadline.
Result<std::vector<Highlight>> findHighlights(
    const CallContext& ctx, std::span<const std::string> stems,
    std::span<const std::string_view> words, std::string_view text);

// A snippet and the characters dropped before it, less the ellipsis.
struct Snippet {
  std::string text;
  int64_t offset = 0;
};

// The text unchanged (offset 0) when there is no highlight, the first starts
// at character 25 or earlier, or the cut point would lie past the end.
// Otherwise "..." and the text after the cut point d, where d is found in the
// 23 characters before the first highlight: the last separator of the first
// run of separators in that window, or the window's first character when no
// such run follows a word character; the offset is d + 1 - 3.
Snippet cropSnippet(std::string_view text,
                    std::span<const Highlight> highlights);

// The highlights shifted left by `offset` and clamped to [0, length); those
// wholly outside are left out. Offset 0 returns them unchanged.
std::vector<Highlight> adjustHighlights(std::span<const Highlight> highlights,
                                        int64_t offset, int64_t length);

// The snippet of `text` for a query and its stems, with the highlights
// inside it: the whole text and no highlights when nothing is found.
// Fails only as findHighlights does.
struct SearchSnippet {
  std::string text;
  std::vector<Highlight> highlights;
};
Result<SearchSnippet> buildSearchSnippet(const CallContext& ctx,
                                         std::string_view text,
                                         std::string_view query,
                                         std::span<const std::string> stems);

}  // namespace cryptoengine::service

#endif  // CRYPTO_ENGINE_SERVICE_SEARCH_TEXT_H_
