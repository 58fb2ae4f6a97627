// Locale-independent ASCII helpers for configuration keys and values: case
// mapping (bytes outside A-Z / a-z pass through unchanged) and trimming.
#ifndef CRYPTO_ENGINE_CONFIG_ASCII_H_
#define CRYPTO_ENGINE_CONFIG_ASCII_H_

#include <string>
#include <string_view>

namespace cryptoengine::config {

inline std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

inline std::string AsciiUpper(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return out;
}

// `text` without leading and trailing ASCII white space.
inline std::string_view TrimAsciiSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

}  // namespace cryptoengine::config

#endif  // CRYPTO_ENGINE_CONFIG_ASCII_H_
