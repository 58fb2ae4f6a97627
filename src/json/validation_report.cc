#include "json/validation_report.h"

#include <fmt/format.h>

#include <utility>

#include "json/schema_compiler.h"
#include "json/schema_document.h"

namespace cryptoengine::json {
namespace {

// The resource name the caller's schema is registered and compiled under.
constexpr std::string_view kSchemaName = "schema.json";

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
         c == '\f';
}

Error SchemaError(std::string_view stage, const Error& cause) {
  Error sentinel = ErrInvalidJSONSchema();
  return Error(fmt::format("{}: {}: {}", sentinel.message(), stage,
                           cause.message()))
      .WithKindsOf(sentinel);
}

std::string_view LastSegment(std::string_view pointer) {
  size_t slash = pointer.rfind('/');
  return slash == std::string_view::npos ? pointer : pointer.substr(slash + 1);
}

}  // namespace

Error ErrInvalidJSONSchema() {
  return Error::Sentinel(ErrKind::kInvalidJSONSchema, "invalid JSON schema");
}

Result<std::optional<ValidationReport>> validateJSON(std::string_view payload,
                                                     std::string_view schema) {
  while (!schema.empty() && IsBlank(schema.front())) schema.remove_prefix(1);
  while (!schema.empty() && IsBlank(schema.back())) schema.remove_suffix(1);
  if (schema.empty()) return std::nullopt;

  auto document = ParseJSON(schema);
  if (!document) return Fail(SchemaError("invalid JSON", document.error()));
  SchemaCompiler compiler;
  if (auto st = compiler.AddResource(kSchemaName, std::move(*document)); !st) {
    return Fail(SchemaError("add resource failed", st.error()));
  }
  auto compiled = compiler.Compile();
  if (!compiled)
    return Fail(SchemaError("compilation failed", compiled.error()));

  ValidationReport report;
  auto instance = ParseJSON(payload, ParseOptions{.finite_numbers = true});
  if (!instance) {
    report.Errors.push_back(
        {"$", "invalid JSON: " + instance.error().message(), "parse"});
    return report;
  }
  std::optional<ValidationNode> failure = Validate(**compiled, *instance);
  report.Valid = !failure.has_value();
  if (failure) report.Errors = collectValidationErrors(*failure);
  return report;
}

std::vector<ValidationError> collectValidationErrors(
    const ValidationNode& result) {
  std::vector<ValidationError> out;
  std::vector<const ValidationNode*> stack = {&result};
  while (!stack.empty()) {
    const ValidationNode* n = stack.back();
    stack.pop_back();
    std::string_view keyword = LastSegment(n->keyword_location);
    out.push_back({InstancePath(n->instance_location), Describe(*n),
                   keyword.empty() ? "unknown" : std::string(keyword)});
    for (auto it = n->causes.rbegin(); it != n->causes.rend(); ++it) {
      stack.push_back(&*it);
    }
  }
  return out;
}

}  // namespace cryptoengine::json
