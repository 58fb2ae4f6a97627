/*
 * Creates the word iterator and both stemmers once per thread and runs words through a stemmer.
 * ThisThreadTools builds the set lazily and reports failure as a Result; ThisThreadToolsOrThrow
 * wraps it for callers that know creation has worked before.
 */
#include "textsearch/thread_tools.h"

#include <unicode/locid.h>

#include <climits>
#include <new>
#include <string>

namespace cryptoengine::textsearch {
namespace {

// Snowball returns null for an unknown algorithm or encoding as well as for lack of memory, so the
// message names the algorithm.
Result<SnowballStemmer> NewStemmer(const char* algorithm) {
  SnowballStemmer stemmer(sb_stemmer_new(algorithm, "UTF_8"));
  if (!stemmer) {
    return Fail(std::string("creating Snowball stemmer \"") + algorithm +
                "\" failed");
  }
  return stemmer;
}

Result<ThreadTools> NewThreadTools() {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> words(
      icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !words) {
    return Fail(std::string("creating word break iterator: ") +
                u_errorName(status));
  }
  Result<SnowballStemmer> russian = NewStemmer("russian");
  if (!russian) return std::unexpected(russian.error());
  Result<SnowballStemmer> english = NewStemmer("english");
  if (!english) return std::unexpected(english.error());
  return ThreadTools{std::move(words), std::move(*russian),
                     std::move(*english)};
}

}  // namespace

Result<ThreadTools*> ThisThreadTools() {
  thread_local std::unique_ptr<ThreadTools> tools;
  if (!tools) {
    // Stored only when complete: after a failure `tools` stays null and the thread's next call
    // tries again.
    Result<ThreadTools> created = NewThreadTools();
    if (!created) return std::unexpected(created.error());
    tools = std::make_unique<ThreadTools>(std::move(*created));
  }
  return tools.get();
}

ThreadTools& ThisThreadToolsOrThrow() {
  Result<ThreadTools*> tools = ThisThreadTools();
  if (!tools) throw std::bad_alloc();
  return **tools;
}

std::string_view Stem(sb_stemmer& stemmer, std::string_view word) {
  // Words are tokens of a text that fits an int, so the cast is exact.
  const sb_symbol* stem =
      sb_stemmer_stem(&stemmer, reinterpret_cast<const sb_symbol*>(word.data()),
                      static_cast<int>(word.size()));
  if (stem == nullptr) throw std::bad_alloc();
  // The view points into the stemmer's own buffer. The length is that of the latest stem, in
  // bytes, so it is read after stemming: "книгами" (14 bytes) gives "книг" (8).
  return {reinterpret_cast<const char*>(stem),
          static_cast<size_t>(sb_stemmer_length(&stemmer))};
}

}  // namespace cryptoengine::textsearch
