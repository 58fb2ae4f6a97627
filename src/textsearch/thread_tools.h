// Per-thread instances of the analysis tools that must not be shared between
// threads: ICU's word break iterator (root locale rules) and the Snowball
// Russian and English (Porter2) stemmers.
//
// Each thread creates its own set on first use and keeps it until the thread
// ends, so the hot path takes no lock and allocates no tools. The tools keep
// no data from one call to the next beyond their buffers.
#ifndef CRYPTO_ENGINE_TEXTSEARCH_THREAD_TOOLS_H_
#define CRYPTO_ENGINE_TEXTSEARCH_THREAD_TOOLS_H_

#include <libstemmer.h>
#include <unicode/brkiter.h>

#include <memory>
#include <string_view>

#include "common/error.h"

namespace cryptoengine::textsearch {

struct SnowballStemmerDeleter {
  void operator()(sb_stemmer* stemmer) const { sb_stemmer_delete(stemmer); }
};
using SnowballStemmer = std::unique_ptr<sb_stemmer, SnowballStemmerDeleter>;

struct ThreadTools {
  // Still refers to the last text it was given: set its text before use.
  std::unique_ptr<icu::BreakIterator> words;
  SnowballStemmer russian;
  SnowballStemmer english;
};

// The calling thread's tools, created on its first call. Failure (ICU data or
// a Snowball algorithm missing): what could not be created.
Result<ThreadTools*> ThisThreadTools();

// The calling thread's tools. REQUIRES: ThisThreadTools() has succeeded on
// some thread, so creating them can fail only for lack of memory
// (std::bad_alloc).
ThreadTools& ThisThreadToolsOrThrow();

// The stem of the lower-case `word` under `stemmer`, valid until the
// stemmer's next call.
std::string_view Stem(sb_stemmer& stemmer, std::string_view word);

}  // namespace cryptoengine::textsearch

#endif  // CRYPTO_ENGINE_TEXTSEARCH_THREAD_TOOLS_H_
