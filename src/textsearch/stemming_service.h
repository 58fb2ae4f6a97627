// The stemming service: turns free text into stemmed word tokens with one
// fixed analysis chain for Russian.
//
//   1. "ё"/"Ё" become "е"/"Е" (ReplaceLetters);
//   2. the text is split at the word boundaries of UAX #29 (ICU), and only
//      word-like segments (letters, digits, kana, ideographs) are kept;
//   3. each token is lower-cased code point by code point with the simple
//      mapping; a capital sigma ending a token becomes the final "ς";
//   4. the 159 Snowball Russian stop words are dropped;
//   5. each remaining token is replaced by its Snowball Russian stem.
//
// Latin-script words come out lower-cased and otherwise unchanged. Built
// once; ForEachToken and Tokens may be called from any number of threads at
// once (each thread uses its own iterator and stemmer, see thread_tools.h).
#ifndef CRYPTO_ENGINE_TEXTSEARCH_STEMMING_SERVICE_H_
#define CRYPTO_ENGINE_TEXTSEARCH_STEMMING_SERVICE_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/call_context.h"
#include "common/error.h"

namespace cryptoengine::textsearch {

// Longest token NormalizeToken accepts, in characters (code points; an
// undecodable byte counts as one).
inline constexpr size_t kMaxTokenCharacters = 35;

class StemmingService {
 public:
  // Builds the chain: the stop-word set, and on the calling thread the ICU
  // word iterator and the Snowball stemmers.
  // Failure: "failed to init analyzer: <cause>".
  static Result<std::unique_ptr<StemmingService>> New();

  // Calls `each` with the stems of `text` in text order, duplicates kept;
  // the view lasts until `each` returns. There are none when the text has no
  // word-like segment, only stop words, or is longer than 2^31 - 1 bytes
  // (more than any gRPC message). Undecodable bytes never join a token.
  // Stops at the first failure of `each` and returns it; fails with the
  // context's error once `ctx` is done (looked at every few hundred
  // segments), so a huge text ends at the call's deadline.
  using TokenSink = std::function<Status(std::string_view)>;
  Status ForEachToken(const CallContext& ctx, std::string_view text,
                      const TokenSink& each) const;

  // All the stems of `text` at once, with no context and no bound: for texts
  // of a known small size (tests, benchmarks, tools).
  std::vector<std::string> Tokens(std::string_view text) const;

  // The stricter pass a token gets just before it is sealed
  // deterministically for search: `token` trimmed of white space, then
  // stemmed by the Snowball English (Porter2) stemmer and the result by the
  // Snowball Russian stemmer, and trimmed again. Each stemmer first trims and
  // lower-cases its input and returns a word of two characters or fewer as
  // it is; stop words are stemmed like any other word. Rejected (nullopt): a
  // token that is empty after either trim, or longer than
  // kMaxTokenCharacters after the first. Fails only when this thread's
  // stemmers cannot be created (out of memory).
  Result<std::optional<std::string>> NormalizeToken(
      std::string_view token) const;

 private:
  explicit StemmingService(std::unordered_set<std::string_view> stop_words);

  const std::unordered_set<std::string_view> stop_words_;
};

}  // namespace cryptoengine::textsearch

#endif  // CRYPTO_ENGINE_TEXTSEARCH_STEMMING_SERVICE_H_
