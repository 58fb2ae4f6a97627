// Locale-independent ASCII case mapping for configuration keys and suffixes;
// bytes outside A-Z / a-z pass through unchanged.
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

}  // namespace cryptoengine::config

#endif  // CRYPTO_ENGINE_CONFIG_ASCII_H_
