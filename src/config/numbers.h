// Number notations of configuration text.
//
// Integers follow the literal syntax operators know from Go-based tooling:
// an optional sign (signed only), then decimal digits, or a 0x/0o/0b prefix,
// or a leading 0 for octal, with "_" allowed between digits ("1_000").
// Floating-point numbers are decimal ("1.5", "-2e3", "+.5", "inf", "nan"),
// independent of the process locale, with no surrounding spaces.
#ifndef CRYPTO_ENGINE_CONFIG_NUMBERS_H_
#define CRYPTO_ENGINE_CONFIG_NUMBERS_H_

#include <cstdint>
#include <expected>
#include <string_view>

namespace cryptoengine::config {

enum class NumberError {
  kSyntax,  // not a number in the notation
  kRange,   // a number, but outside the target range
};

// An unsigned integer no greater than `max`; no sign allowed.
std::expected<uint64_t, NumberError> ParseUnsigned(std::string_view text,
                                                   uint64_t max);

// A signed 64-bit integer.
std::expected<int64_t, NumberError> ParseSigned(std::string_view text);

// A double; kRange when the magnitude exceeds the largest finite double.
std::expected<double, NumberError> ParseFloat(std::string_view text);

}  // namespace cryptoengine::config

#endif  // CRYPTO_ENGINE_CONFIG_NUMBERS_H_
