/*
 * Writes field values as JSON text appended to the caller's string. AppendField and
 * FieldValue::AppendJSON call each other, so objects nest to the depth of their field lists.
 */
#include "observability/logger_field.h"

#include <charconv>
#include <cmath>

#include "common/json_string.h"

namespace cryptoengine::observability {
namespace {

// Integers pass no format and get plain decimal digits. If the buffer were too small, nothing
// would be appended.
template <typename T>
void AppendChars(std::string& out, T value, auto... format) {
  char buf[400];  // the longest fixed-notation double has 309 + 17 digits
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, format...);
  out.append(buf, ec == std::errc() ? end : buf);
}

template <typename T>
void AppendFloating(std::string& out, T value) {
  if (std::isnan(value)) {
    out += "\"NaN\"";
  } else if (std::isinf(value)) {
    out += value > 0 ? "\"+Inf\"" : "\"-Inf\"";
  } else {
    // Shortest text that reads back as the same number, without exponent.
    AppendChars(out, value, std::chars_format::fixed);
  }
}

}  // namespace

void FieldValue::AppendJSON(std::string& out) const {
  if (const auto* text = std::get_if<std::string>(&value_)) {
    AppendJSONString(out, *text);
  } else if (const auto* i = std::get_if<int64_t>(&value_)) {
    AppendChars(out, *i);
  } else if (const auto* u = std::get_if<uint64_t>(&value_)) {
    AppendChars(out, *u);
  } else if (const auto* d = std::get_if<double>(&value_)) {
    AppendFloating(out, *d);
  } else if (const auto* f = std::get_if<float>(&value_)) {
    AppendFloating(out, *f);
  } else if (const auto* object = std::get_if<std::vector<Field>>(&value_)) {
    out.push_back('{');
    const size_t open = out.size();
    for (const Field& field : *object) AppendField(out, field);
    // Each member brings its own comma: {,"a":1,"b":2 loses the one at open. An empty list adds
    // nothing and gives {}.
    if (out.size() > open) out.erase(open, 1);  // the first member's comma
    out.push_back('}');
  } else {
    // Only bool is left here; a new alternative needs its own branch above, or std::get throws.
    out += std::get<bool>(value_) ? "true" : "false";
  }
}

void AppendField(std::string& out, const Field& field) {
  out.push_back(',');
  AppendJSONString(out, field.key);
  out.push_back(':');
  field.value.AppendJSON(out);
}

}  // namespace cryptoengine::observability
