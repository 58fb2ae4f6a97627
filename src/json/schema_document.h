// An in-memory JSON tree for schemas and the payloads they check.
//
// Numbers keep the text they were written with beside their nearest double,
// so keywords such as multipleOf, const and enum can compare them exactly
// (see schema_number.h). Strings hold decoded UTF-8. Object members keep
// document order; a key written twice keeps its last value.
//
// ParseJSON is iterative: any input, however deep or long, is parsed with
// bounded native stack; nesting deeper than kMaxNestingDepth containers is
// refused with an error, so every later walk over a parsed tree is bounded by
// that depth.
#ifndef CRYPTO_ENGINE_JSON_SCHEMA_DOCUMENT_H_
#define CRYPTO_ENGINE_JSON_SCHEMA_DOCUMENT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace cryptoengine::json {

// The deepest nesting of arrays and objects ParseJSON accepts. It also
// bounds the validator's recursion (see kMaxEvaluationDepth), so it is kept
// low enough for an instrumented build on a 2 MiB thread stack.
inline constexpr size_t kMaxNestingDepth = 256;

enum class Kind : uint8_t {
  kNull,
  kBoolean,
  kNumber,
  kString,
  kArray,
  kObject
};

struct Member;

struct Value {
  Kind kind = Kind::kNull;
  bool boolean = false;
  // kNumber: true when `number` orders and compares exactly like `text`
  // (at most 15 significant digits, normal double range).
  bool exact_double = false;
  double number = 0;  // kNumber: nearest double (may be infinite)
  std::string text;   // kString: decoded UTF-8; kNumber: spelling as written
  std::vector<Value> items;     // kArray
  std::vector<Member> members;  // kObject

  // The member named `key`, or null (also when this is not an object).
  const Value* Find(std::string_view key) const;
};

struct Member {
  std::string key;
  Value value;
};

struct ParseOptions {
  // Refuse numbers whose magnitude overflows a double (payloads are read as
  // doubles); schema numbers keep any magnitude through their text.
  bool finite_numbers = false;
};

// Parses one JSON value (RFC 8259: UTF-8, no comments, no trailing commas)
// with optional surrounding white space. Failure: the parser's message, for
// example "unexpected character 'x' at offset 3".
Result<Value> ParseJSON(std::string_view text, ParseOptions options = {});

}  // namespace cryptoengine::json

#endif  // CRYPTO_ENGINE_JSON_SCHEMA_DOCUMENT_H_
