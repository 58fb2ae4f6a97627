/*
 * Takes a payload and a schema text through fixed stages: the schema is trimmed, parsed,
 * registered and compiled, then the payload is parsed and validated, and the tree of failures is
 * flattened into a list. Trouble with the schema leaves as an error, trouble with the payload as a
 * report. After compiling and after parsing the payload, the context is checked before the stage's
 * own result.
 */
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

// A failure to use the caller's schema; the cause's text is bounded, since
// it may quote any part of the schema.
Error SchemaError(std::string_view stage, const Error& cause) {
  Error sentinel = ErrInvalidJSONSchema();
  std::string reason = cause.message();
  BoundMessage(reason);
  // The text is built afresh, so the sentinel's kind has to be carried over for callers to find it
  // with Is.
  return Error(fmt::format("{}: {}: {}", sentinel.message(), stage, reason))
      .WithKindsOf(sentinel);
}

// The failure of a call whose context ended the validation.
Error Stopped(const CallContext& ctx) {
  Status st = ctx.Err();
  return (st ? Error("context done") : st.error()).Wrap("validating payload");
}

}  // namespace

Error ErrInvalidJSONSchema() {
  return Error::Sentinel(ErrKind::kInvalidJSONSchema, "invalid JSON schema");
}

Result<std::optional<ValidationReport>> validateJSON(const CallContext& ctx,
                                                     std::string_view payload,
                                                     std::string_view schema) {
  while (!schema.empty() && IsBlank(schema.front())) schema.remove_prefix(1);
  while (!schema.empty() && IsBlank(schema.back())) schema.remove_suffix(1);
  // Precedes the context check, so a blank schema gives no report even when the context is already
  // done.
  if (schema.empty()) return std::nullopt;

  if (ctx.Done()) return Fail(Stopped(ctx));
  auto document = ParseJSON(schema);
  if (!document) return Fail(SchemaError("invalid JSON", document.error()));
  SchemaCompiler compiler;
  if (auto st = compiler.AddResource(kSchemaName, document->root()); !st) {
    return Fail(SchemaError("add resource failed", st.error()));
  }
  auto compiled = compiler.Compile(ctx);
  // A compilation cut short by the context fails for that reason.
  if (ctx.Done()) return Fail(Stopped(ctx));
  if (!compiled)
    return Fail(SchemaError("compilation failed", compiled.error()));

  ValidationReport report;
  // With finite_numbers a payload number such as 1e400, too large for a double, is a parse
  // failure.
  auto instance = ParseJSON(payload, ParseOptions{.finite_numbers = true});
  if (ctx.Done()) return Fail(Stopped(ctx));
  if (!instance) {
    report.Errors.push_back(
        {"$", "invalid JSON: " + instance.error().message(), "parse"});
    return report;
  }
  // The outer result is an error when validation could not finish; the inner optional holds the
  // root failure node, or nothing when the payload conforms.
  auto failure = Validate(**compiled, instance->root(), ctx);
  if (!failure) return Wrap("validating payload", failure.error());
  report.Valid = !failure->has_value();
  if (*failure) report.Errors = collectValidationErrors(**failure);
  return report;
}

std::vector<ValidationError> collectValidationErrors(
    const ValidationNode& result) {
  std::vector<ValidationError> out;
  uint64_t found = 0;  // nodes of the whole tree, listed or not
  size_t bytes = 0;
  bool listing = true;
  std::vector<const ValidationNode*> stack = {&result};
  while (!stack.empty()) {
    const ValidationNode* n = stack.back();
    stack.pop_back();
    found += 1 + n->omitted;
    if (listing) {
      ValidationError e{
          InstancePath(n->instance_location.get()), Describe(*n),
          n->keyword.empty() ? "unknown" : std::string(n->keyword)};
      size_t size = e.Path.size() + e.Message.size() + e.Keyword.size();
      // The first entry that does not fit ends the listing for good, even if a later one is
      // smaller, so the list is an unbroken prefix of the walk. The walk itself goes on to
      // complete the count.
      listing =
          out.size() < kMaxReportEntries && bytes + size <= kMaxReportBytes;
      if (listing) {
        bytes += size;
        out.push_back(std::move(e));
      }
    }
    // Pushed last to first, so that the first cause is popped next.
    for (auto it = n->causes.rbegin(); it != n->causes.rend(); ++it) {
      stack.push_back(&*it);
    }
  }
  // 1,500 short nodes with nothing omitted give 1,000 entries and then "... and 500 more errors",
  // 1,001 in all.
  if (found > out.size()) {
    out.push_back({"$",
                   fmt::format("... and {} more errors", found - out.size()),
                   "unknown"});
  }
  return out;
}

}  // namespace cryptoengine::json
