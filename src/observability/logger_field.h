// A key-value pair attached to a log record, and how it is written in JSON.
//
// Field values are text, integers, floating point, booleans, durations
// (written as seconds in floating point), errors (written as their
// message) and objects (a list of fields, written as a JSON object). Fields
// are built in place: {"method", name}, {"bytes", size},
// {"elapsed", duration}, {"error", err}, {"config", std::vector<Field>{...}}.
#ifndef CRYPTO_ENGINE_OBSERVABILITY_LOGGER_FIELD_H_
#define CRYPTO_ENGINE_OBSERVABILITY_LOGGER_FIELD_H_

#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"

namespace cryptoengine::observability {

struct Field;

class FieldValue {
 public:
  FieldValue(std::string text);
  FieldValue(std::string_view text);
  FieldValue(const char* text);
  FieldValue(const Error& error);
  template <std::same_as<bool> T>
  FieldValue(T flag);
  template <std::signed_integral T>
  FieldValue(T number);
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) FieldValue(T number);
  // A float keeps its single precision: 1.234f is written 1.234.
  FieldValue(float number);
  FieldValue(double number);
  template <typename Rep, typename Period>
  FieldValue(std::chrono::duration<Rep, Period> duration);
  // An object whose members are `fields`, in order.
  FieldValue(std::vector<Field> fields);

  // Appends the value as JSON. Non-finite numbers, which JSON cannot hold,
  // become the strings "NaN", "+Inf" and "-Inf".
  void AppendJSON(std::string& out) const;

 private:
  std::variant<std::string, int64_t, uint64_t, double, float, bool,
               std::vector<Field>>
      value_;
};

struct Field {
  std::string key;
  FieldValue value;
};

// The constructors build the variant, whose alternatives include
// std::vector<Field>; they are defined here, where Field is complete.
inline FieldValue::FieldValue(std::string text) : value_(std::move(text)) {}
inline FieldValue::FieldValue(std::string_view text)
    : value_(std::string(text)) {}
inline FieldValue::FieldValue(const char* text) : value_(std::string(text)) {}
inline FieldValue::FieldValue(const Error& error) : value_(error.message()) {}
template <std::same_as<bool> T>
FieldValue::FieldValue(T flag) : value_(flag) {}
template <std::signed_integral T>
FieldValue::FieldValue(T number) : value_(static_cast<int64_t>(number)) {}
template <std::unsigned_integral T>
requires(!std::same_as<T, bool>) FieldValue::FieldValue(T number)
    : value_(static_cast<uint64_t>(number)) {}
inline FieldValue::FieldValue(float number) : value_(number) {}
inline FieldValue::FieldValue(double number) : value_(number) {}
template <typename Rep, typename Period>
FieldValue::FieldValue(std::chrono::duration<Rep, Period> duration)
    : value_(std::chrono::duration<double>(duration).count()) {}
inline FieldValue::FieldValue(std::vector<Field> fields)
    : value_(std::move(fields)) {}

// Appends `,"key":value` to `out`.
void AppendField(std::string& out, const Field& field);

}  // namespace cryptoengine::observability

#endif  // CRYPTO_ENGINE_OBSERVABILITY_LOGGER_FIELD_H_
