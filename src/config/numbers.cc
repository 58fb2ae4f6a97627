/*
 * Turns configuration text into numbers and reports failure as a syntax or a range error in the
 * returned value. The signed parser strips the sign and passes the magnitude to the unsigned one,
 * with a limit that depends on the sign. The unsigned parser skips underscores while adding up
 * digits and checks their placement afterwards on the whole text. Floating-point text goes through
 * std::from_chars instead. No state is kept between calls.
 */
#include "config/numbers.h"

#include <charconv>
#include <limits>
#include <system_error>

namespace cryptoengine::config {
namespace {

// Setting bit 0x20 maps A-Z to a-z and leaves digits alone. Other characters may change, but none
// of them turns into a letter.
char Lower(char ch) { return static_cast<char>(ch | 0x20); }

// Underscores must sit between digits (a base prefix counts as a digit).
bool UnderscoresWellPlaced(std::string_view text) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  bool hex = false;
  if (text.size() >= 2 && text[0] == '0' &&
      (Lower(text[1]) == 'b' || Lower(text[1]) == 'o' ||
       Lower(text[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(text[1]) == 'x';
  }
  for (; i < text.size(); ++i) {
    const char ch = text[i];
    if ((ch >= '0' && ch <= '9') ||
        (hex && Lower(ch) >= 'a' && Lower(ch) <= 'f')) {
      saw = '0';
      continue;
    }
    if (ch == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // Catches an underscore at the very end, as in "1_".
  return saw != '_';
}

}  // namespace

std::expected<uint64_t, NumberError> ParseUnsigned(std::string_view text,
                                                   uint64_t max) {
  if (text.empty()) return std::unexpected(NumberError::kSyntax);
  std::string_view digits = text;
  uint64_t base = 10;
  if (digits[0] == '0') {
    // A prefix needs a digit after it, so "0x" is taken as octal and fails on the x. A lone "0"
    // leaves no digits and gives 0.
    const char prefix = digits.size() >= 3 ? Lower(digits[1]) : '\0';
    if (prefix == 'b' || prefix == 'o' || prefix == 'x') {
      base = prefix == 'b' ? 2 : prefix == 'o' ? 8 : 16;
      digits.remove_prefix(2);
    } else {
      base = 8;
      digits.remove_prefix(1);
    }
  }
  uint64_t value = 0;
  bool underscores = false;
  for (const char ch : digits) {
    if (ch == '_') {
      underscores = true;
      continue;
    }
    uint64_t digit;
    if (ch >= '0' && ch <= '9') {
      digit = static_cast<uint64_t>(ch - '0');
    } else if (Lower(ch) >= 'a' && Lower(ch) <= 'z') {
      digit = static_cast<uint64_t>(Lower(ch) - 'a') + 10;
    } else {
      return std::unexpected(NumberError::kSyntax);
    }
    // Letters count up to 35, so this one test refuses 8 in octal, a in decimal and g in
    // hexadecimal.
    if (digit >= base) return std::unexpected(NumberError::kSyntax);
    // Tested before multiplying, so value cannot wrap. With max 4294967295 and "4294967296", the
    // last step compares 429496729 with (4294967295 - 6) / 10 = 429496728 and reports a range
    // error.
    if (value > (max - digit) / base) {
      return std::unexpected(NumberError::kRange);
    }
    value = value * base + digit;
  }
  if (underscores && !UnderscoresWellPlaced(text)) {
    return std::unexpected(NumberError::kSyntax);
  }
  return value;
}

std::expected<int64_t, NumberError> ParseSigned(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  constexpr uint64_t kMaxPositive = std::numeric_limits<int64_t>::max();
  // The negative side reaches one further, to 2^63. A second sign, or nothing after the sign,
  // fails as syntax in ParseUnsigned.
  const auto magnitude =
      ParseUnsigned(text, negative ? kMaxPositive + 1 : kMaxPositive);
  if (!magnitude) return std::unexpected(magnitude.error());
  // Two's complement negation keeps INT64_MIN exact.
  return negative ? static_cast<int64_t>(0 - *magnitude)
                  : static_cast<int64_t>(*magnitude);
}

std::expected<double, NumberError> ParseFloat(std::string_view text) {
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    // from_chars refuses a leading plus but accepts a minus, so without this test "+-1" would be
    // read as -1.
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
      return std::unexpected(NumberError::kSyntax);
    }
  }
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec == std::errc::result_out_of_range) {
    return std::unexpected(NumberError::kRange);
  }
  // from_chars stops at the first character it cannot use, so "1.5s" is caught by comparing ptr
  // with the end.
  if (ec != std::errc() || ptr != end) {
    return std::unexpected(NumberError::kSyntax);
  }
  return value;
}

}  // namespace cryptoengine::config
