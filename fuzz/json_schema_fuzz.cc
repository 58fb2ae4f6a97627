// Feeds arbitrary schema/payload pairs to validateJSON. The input is split
// at its first NUL byte into schema text and payload; without one, the input
// is tried both as a schema (against a fixed payload) and as a payload
// (against a fixed schema that uses most keywords). Every call must return:
// a report whose first entry is the root's or the parse entry, or an error
// that wraps ErrInvalidJSONSchema.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/validation_report.h"

namespace {

constexpr std::string_view kPayload =
    R"({"id": 7, "name": "x", "tags": ["a", "b", "a"], "nested": {"a": [1, 2.5, null]}})";

constexpr std::string_view kSchema = R"({
  "$defs": {"node": {"$dynamicAnchor": "n", "type": ["object", "array"],
                     "items": {"$dynamicRef": "#n"},
                     "additionalProperties": {"$ref": "#/$defs/node"}}},
  "type": "object", "required": ["id"],
  "properties": {"id": {"type": "integer", "minimum": 0, "multipleOf": 0.5},
                 "name": {"type": "string", "pattern": "^\\p{L}[\\w\\s]*$",
                          "maxLength": 64},
                 "tags": {"type": "array", "uniqueItems": true,
                          "contains": {"const": "a"}, "maxContains": 2,
                          "prefixItems": [{"enum": ["a", "b"]}]},
                 "nested": {"$ref": "#/$defs/node"}},
  "patternProperties": {"^x-": true},
  "dependentRequired": {"name": ["id"]},
  "propertyNames": {"maxLength": 16},
  "if": {"required": ["name"]}, "then": {"minProperties": 2},
  "else": {"not": {"required": ["tags"]}},
  "oneOf": [{"required": ["id"]}, {"required": ["uuid"]}],
  "unevaluatedProperties": false
})";

void Check(std::string_view payload, std::string_view schema) {
  using namespace cryptoengine;
  auto r = json::validateJSON(CallContext(), payload, schema);
  if (!r) {
    if (!r.error().Is(ErrKind::kInvalidJSONSchema)) std::abort();
    if (!r.error().message().starts_with("invalid JSON schema: ")) std::abort();
    return;
  }
  if (!r->has_value()) return;
  const json::ValidationReport& report = **r;
  if (report.Valid != report.Errors.empty()) std::abort();
  if (!report.Valid && report.Errors[0].Path != "$") std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nul = input.find('\0');
  if (nul != std::string_view::npos) {
    Check(input.substr(nul + 1), input.substr(0, nul));
  } else {
    Check(kPayload, input);
    Check(input, kSchema);
  }
  return 0;
}
