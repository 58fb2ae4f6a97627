// Quoting of user-supplied text inside error messages.
#ifndef CRYPTO_ENGINE_COMMON_QUOTE_H_
#define CRYPTO_ENGINE_COMMON_QUOTE_H_

#include <string>
#include <string_view>

namespace cryptoengine {

// `text` in double quotes with '"' and '\' backslash-escaped and every byte
// below 0x20 or above 0x7f written as \xNN, so the result is one printable
// ASCII line: Quote("5d") is "\"5d\"".
std::string Quote(std::string_view text);

}  // namespace cryptoengine

#endif  // CRYPTO_ENGINE_COMMON_QUOTE_H_
