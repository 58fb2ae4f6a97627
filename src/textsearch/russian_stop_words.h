// The Snowball Russian stop-word list (159 words), embedded at build time
// from russian_stop_words.txt.
#ifndef CRYPTO_ENGINE_TEXTSEARCH_RUSSIAN_STOP_WORDS_H_
#define CRYPTO_ENGINE_TEXTSEARCH_RUSSIAN_STOP_WORDS_H_

#include <string_view>

namespace cryptoengine::textsearch {

// One lower-case word per line, each line ending in '\n'.
extern const std::string_view kRussianStopWords;

}  // namespace cryptoengine::textsearch

#endif  // CRYPTO_ENGINE_TEXTSEARCH_RUSSIAN_STOP_WORDS_H_
