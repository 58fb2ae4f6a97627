// Letter replacement of the Russian analysis chain.
#ifndef CRYPTO_ENGINE_TEXTSEARCH_LETTERS_H_
#define CRYPTO_ENGINE_TEXTSEARCH_LETTERS_H_

#include <string>

namespace cryptoengine::textsearch {

// `text` with every "ё" replaced by "е" and every "Ё" by "Е"; nothing else
// changes. Both pairs have the same UTF-8 length, so byte offsets stay valid.
// The replacement is made in place: a moved-in text comes back without a copy.
std::string ReplaceLetters(std::string text);

}  // namespace cryptoengine::textsearch

#endif  // CRYPTO_ENGINE_TEXTSEARCH_LETTERS_H_
