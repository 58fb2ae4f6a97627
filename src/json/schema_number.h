// Exact arithmetic on JSON numbers for the schema keywords that compare them
// (minimum, maximum, multipleOf, const, enum, uniqueItems, integer type).
//
// Numbers are compared by the decimal value of their text, so 1, 1.0 and
// 10e-1 are equal and 9007199254740993 differs from 9007199254740992. Values
// whose double is exact (Value::exact_double) take a fast path on doubles.
#ifndef CRYPTO_ENGINE_JSON_SCHEMA_NUMBER_H_
#define CRYPTO_ENGINE_JSON_SCHEMA_NUMBER_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "json/schema_document.h"

namespace cryptoengine::json {

// A decimal value: digits × 10^exponent, with digits free of leading and
// trailing zeros (empty for zero).
struct Decimal {
  bool negative = false;
  std::string digits;
  int64_t exponent = 0;
};

// The decimal value of a JSON number text (as accepted by ParseJSON).
Decimal ToDecimal(std::string_view number_text);

// -1, 0 or 1 as a is below, equal to or above b. Both must be numbers.
int CompareNumbers(const Value& a, const Value& b);

// True when the number has no fractional part.
bool IsIntegral(const Value& number);

// True when `number` is an integer multiple of `divisor` (divisor > 0).
bool IsMultipleOf(const Value& number, const Value& divisor);

}  // namespace cryptoengine::json

#endif  // CRYPTO_ENGINE_JSON_SCHEMA_NUMBER_H_
