/*
 * Parses a signed run of number-and-unit terms into nanoseconds. Each round of the loop takes one
 * term off the front of the text, scales it by its unit and adds it to an unsigned total. The
 * total may reach 2^63, one more than the largest positive duration, so that the most negative one
 * can be written; the sign is applied after the last term.
 */
#include "config/duration.h"

#include <cstdint>
#include <string>

#include "common/quote.h"

namespace cryptoengine::config {
namespace {

constexpr uint64_t kLimit = uint64_t{1} << 63;  // |INT64_MIN|

std::unexpected<Error> Invalid(std::string_view text) {
  return Fail("time: invalid duration " + Quote(text));
}

// Nanoseconds per unit; 0 for an unknown unit.
uint64_t UnitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000;
  if (unit == "h") return 3'600'000'000'000;
  return 0;
}

bool IsDigit(char ch) { return ch >= '0' && ch <= '9'; }

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  if (rest == "0") return Duration{0};
  if (rest.empty()) return Invalid(text);

  uint64_t total = 0;
  while (!rest.empty()) {
    if (!(rest[0] == '.' || IsDigit(rest[0]))) return Invalid(text);

    // Integer part; more than 2^63 cannot be a duration.
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < rest.size() && IsDigit(rest[i]); ++i) {
      // Checked before multiplying, so the product plus a digit stays far below 2^64 and cannot
      // wrap before the exact test that follows.
      if (whole > kLimit / 10) return Invalid(text);
      whole = whole * 10 + static_cast<uint64_t>(rest[i] - '0');
      if (whole > kLimit) return Invalid(text);
    }
    const bool has_whole = i > 0;
    rest.remove_prefix(i);

    // Fraction: digits beyond what 63 bits can hold are ignored.
    uint64_t fraction = 0;
    double scale = 1;
    bool has_fraction = false;
    if (!rest.empty() && rest[0] == '.') {
      rest.remove_prefix(1);
      bool saturated = false;
      for (i = 0; i < rest.size() && IsDigit(rest[i]); ++i) {
        // Once full, the remaining digits are still consumed but change neither `fraction` nor
        // `scale`, which must grow together.
        if (saturated) continue;
        if (fraction > (kLimit - 1) / 10) {
          saturated = true;
          continue;
        }
        const uint64_t next =
            fraction * 10 + static_cast<uint64_t>(rest[i] - '0');
        if (next > kLimit) {
          saturated = true;
          continue;
        }
        fraction = next;
        scale *= 10;
      }
      has_fraction = i > 0;
      rest.remove_prefix(i);
    }
    // "1.s" and ".5s" are fine, as one side has digits; ".s" is not.
    if (!has_whole && !has_fraction) return Invalid(text);

    // Unit: everything up to the next number.
    for (i = 0; i < rest.size() && rest[i] != '.' && !IsDigit(rest[i]); ++i) {
    }
    if (i == 0) return Fail("time: missing unit in duration " + Quote(text));
    const std::string_view unit = rest.substr(0, i);
    rest.remove_prefix(i);
    const uint64_t nanos = UnitNanos(unit);
    if (nanos == 0) {
      return Fail("time: unknown unit " + Quote(unit) + " in duration " +
                  Quote(text));
    }

    // For hours the quotient is 2562047, so "2562048h" is refused before the product is formed.
    if (whole > kLimit / nanos) return Invalid(text);
    uint64_t value = whole * nanos;
    if (fraction > 0) {
      // For "1.5h", fraction 5 and scale 10 add 5 * 3.6e11 to 3.6e12, giving 5.4e12 ns. The cast
      // drops parts of a nanosecond.
      value += static_cast<uint64_t>(static_cast<double>(fraction) *
                                     (static_cast<double>(nanos) / scale));
      if (value > kLimit) return Invalid(text);
    }
    // `total` never exceeds kLimit, so the subtraction cannot wrap, whereas adding first could:
    // 2^63 twice is 0 in 64 bits.
    if (value > kLimit - total) return Invalid(text);
    total += value;
  }
  // Unsigned negation is defined even for 2^63, which becomes INT64_MIN; negating after the cast
  // would overflow.
  if (negative) return Duration{static_cast<int64_t>(0 - total)};
  if (total > kLimit - 1) return Invalid(text);
  return Duration{static_cast<int64_t>(total)};
}

}  // namespace cryptoengine::config
