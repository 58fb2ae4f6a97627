/*
 * Parses a size such as "1.5k" into a whole number of bytes. The text is split after its last
 * digit, dot or space; the front is read as a floating-point number, scaled by the suffix and
 * truncated to int64. Each failure returns an error that quotes the offending part.
 */
#include "config/byte_size.h"

#include <fmt/format.h>

#include <cmath>
#include <string>

#include "config/ascii.h"
#include "config/numbers.h"
#include "common/quote.h"

namespace cryptoengine::config {
namespace {

std::unexpected<Error> InvalidSize(std::string_view text) {
  return Fail(fmt::format("invalid size: '{}'", text));
}

std::unexpected<Error> InvalidSuffix(std::string_view suffix) {
  return Fail(fmt::format("invalid suffix: '{}'", suffix));
}

// `value` truncated toward zero, when it fits in int64.
Result<int64_t> Truncate(double value, std::string_view text) {
  // 2^63 is exact as a double; every double below it truncates into range.
  if (!std::isfinite(value) || value >= 9223372036854775808.0) {
    return InvalidSize(text);
  }
  return static_cast<int64_t>(value);
}

}  // namespace

Result<int64_t> ParseByteSize(std::string_view text) {
  const size_t last = text.find_last_of("0123456789. ");
  if (last == std::string_view::npos) return InvalidSize(text);
  // A space at the split belongs to neither part: "10 kb" gives "10" and "kb", while "10kb" keeps
  // its last digit in the number.
  const std::string_view number =
      text.substr(0, text[last] == ' ' ? last : last + 1);
  const std::string_view suffix = text.substr(last + 1);

  const auto parsed = ParseFloat(number);
  if (!parsed) {
    return Fail(fmt::format("strconv.ParseFloat: parsing {}: {}", Quote(number),
                            parsed.error() == NumberError::kRange
                                ? "value out of range"
                                : "invalid syntax"));
  }
  const double value = *parsed;
  if (value < 0) return InvalidSize(text);
  if (suffix.empty()) return Truncate(value, text);

  // The longest accepted form has three characters, such as "kib".
  if (suffix.size() > 3) return InvalidSuffix(suffix);
  const std::string lower = AsciiLower(suffix);
  if (lower[0] == 'b') {
    if (lower.size() > 1) return InvalidSuffix(lower);
    return Truncate(value, text);
  }

  // Only the first letter picks the multiplier, so "k", "kb" and "kib" all mean 1000.
  double multiplier;
  switch (lower[0]) {
    case 'k':
      multiplier = 1e3;
      break;
    case 'm':
      multiplier = 1e6;
      break;
    case 'g':
      multiplier = 1e9;
      break;
    case 't':
      multiplier = 1e12;
      break;
    case 'p':
      multiplier = 1e15;
      break;
    default:
      return InvalidSuffix(lower);
  }
  if ((lower.size() == 2 && lower[1] != 'b') ||
      (lower.size() == 3 && lower.substr(1) != "ib")) {
    return InvalidSuffix(lower);
  }
  // Scaling comes before truncation so that fractions count: "1.5k" gives 1500, not 1000.
  return Truncate(value * multiplier, text);
}

}  // namespace cryptoengine::config
