/*
 * Breaks JSON number text into a sign, a digit string and a power of ten, then answers questions
 * of order, wholeness and divisibility from those parts. ToDecimal strips zeros at both ends, so
 * equal values end up with the same digits and exponent, and the other functions depend on that.
 * Comparison and the integer test skip the text when the double is exact; divisibility starts from
 * the text.
 */
#include "json/schema_number.h"

#include <cmath>

namespace cryptoengine::json {

Decimal ToDecimal(std::string_view s) {
  Decimal d;
  size_t i = 0;
  if (i < s.size() && s[i] == '-') {
    d.negative = true;
    ++i;
  }
  int64_t fraction_digits = 0;
  bool in_fraction = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '.') {
      in_fraction = true;
    } else if (c >= '0' && c <= '9') {
      // A leading zero is dropped here but still counted below: "0.0075" gives digits "75", four
      // fraction digits and exponent -4.
      if (!d.digits.empty() || c != '0') d.digits += c;
      if (in_fraction) ++fraction_digits;
    } else {
      break;  // exponent
    }
  }
  int64_t exponent = 0;
  if (i < s.size()) {
    ++i;  // 'e' or 'E'
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    constexpr int64_t kClamp = int64_t{1} << 40;  // far beyond any double
    for (; i < s.size(); ++i) {
      // Testing before multiplying keeps the result under 10 * 2^40, so a long exponent cannot
      // overflow int64_t.
      if (exponent < kClamp) exponent = exponent * 10 + (s[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  d.exponent = exponent - fraction_digits;
  size_t end = d.digits.find_last_not_of('0');
  if (end == std::string::npos) {
    d.digits.clear();
    d.negative = false;
    d.exponent = 0;
  } else {
    // Stripped zeros move into the exponent: "1200" becomes "12" with exponent 2.
    d.exponent += static_cast<int64_t>(d.digits.size() - end - 1);
    d.digits.resize(end + 1);
  }
  return d;
}

namespace {

int CompareMagnitude(const Decimal& a, const Decimal& b) {
  if (a.digits.empty() || b.digits.empty()) {
    return a.digits.empty() ? (b.digits.empty() ? 0 : -1) : 1;
  }
  // Digit count plus exponent places the leading digit, 6 - 3 = 3 for 123.456. When the places
  // agree, text order is numeric order, as neither string starts with a zero.
  int64_t ea = static_cast<int64_t>(a.digits.size()) + a.exponent;
  int64_t eb = static_cast<int64_t>(b.digits.size()) + b.exponent;
  if (ea != eb) return ea < eb ? -1 : 1;
  int c = a.digits.compare(b.digits);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

using u128 = unsigned __int128;

uint64_t PowMod(uint64_t base, uint64_t exp, uint64_t mod) {
  // Starting from 1 % mod yields 0 for a modulus of 1. The 128-bit type holds the product of any
  // two 64-bit remainders.
  u128 result = 1 % mod;
  u128 b = base % mod;
  while (exp > 0) {
    if (exp & 1) result = result * b % mod;
    b = b * b % mod;
    exp >>= 1;
  }
  return static_cast<uint64_t>(result);
}

}  // namespace

int CompareNumbers(const Value& a, const Value& b) {
  if (a.exact_double() && b.exact_double()) {
    return a.number() < b.number() ? -1 : (a.number() > b.number() ? 1 : 0);
  }
  Decimal x = ToDecimal(a.text());
  Decimal y = ToDecimal(b.text());
  bool x_neg = x.negative && !x.digits.empty();
  bool y_neg = y.negative && !y.digits.empty();
  if (x_neg != y_neg) return x_neg ? -1 : 1;
  int c = CompareMagnitude(x, y);
  return x_neg ? -c : c;
}

bool IsIntegral(const Value& number) {
  if (number.exact_double())
    return std::floor(number.number()) == number.number();
  // With trailing zeros gone, a negative exponent means a nonzero fraction digit: 1.50 is 15 with
  // exponent -1.
  return ToDecimal(number.text()).exponent >= 0;
}

bool IsMultipleOf(const Value& number, const Value& divisor) {
  Decimal x = ToDecimal(number.text());
  Decimal m = ToDecimal(divisor.text());
  // Tested before the divisor, so zero counts as a multiple even of zero. Signs play no part in
  // the result.
  if (x.digits.empty()) return true;
  if (m.digits.empty()) return false;
  if (m.digits.size() > 18) {
    // Divisors this precise are beyond exact integer arithmetic here.
    double q = number.number() / divisor.number();
    return std::isfinite(q) && std::floor(q) == q;
  }
  // x / m = X / M * 10^(p - q). When q > p a whole quotient needs X to be
  // divisible by 10, and X does not end in 0.
  if (x.exponent < m.exponent) return false;
  // At most 18 digits, so the value fits in uint64_t.
  uint64_t mod = std::stoull(m.digits);
  u128 r = 0;
  for (char c : x.digits) r = (r * 10 + static_cast<unsigned>(c - '0')) % mod;
  // For 35 and 1.5, 35 mod 15 is 5, and 5 * 10 mod 15 is again 5, so not a multiple.
  r = r * PowMod(10, static_cast<uint64_t>(x.exponent - m.exponent), mod) % mod;
  return r == 0;
}

}  // namespace cryptoengine::json
