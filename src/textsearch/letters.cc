#include "textsearch/letters.h"

namespace cryptoengine::textsearch {

// In UTF-8: ё is D1 91, Ё is D0 81, е is D0 B5, Е is D0 95. A D0 or D1 byte
// always starts a sequence, so matching byte pairs never splits a character.
std::string ReplaceLetters(std::string text) {
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == '\xD1' && text[i + 1] == '\x91') {
      text[i] = '\xD0';
      text[++i] = '\xB5';
    } else if (text[i] == '\xD0' && text[i + 1] == '\x81') {
      text[++i] = '\x95';
    }
  }
  return text;
}

}  // namespace cryptoengine::textsearch
