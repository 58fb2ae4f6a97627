// Checking a payload against a caller's JSON Schema, with the outcome as a
// report the caller reads.
//
// A schema that cannot be used is an error wrapping ErrInvalidJSONSchema; a
// payload that is not JSON or violates the schema is not an error but a
// report with Valid false. Each call parses and compiles the schema anew and
// keeps nothing, so calls may run concurrently.
//
// A report is bounded whatever the payload: it lists at most
// kMaxReportEntries entries of at most kMaxReportBytes in all (each Path and
// Message at most about kMaxMessageBytes); when more failures were found,
// one last entry says how many: Path "$", Keyword "unknown", Message
// "... and <n> more errors".
#ifndef CRYPTO_ENGINE_JSON_VALIDATION_REPORT_H_
#define CRYPTO_ENGINE_JSON_VALIDATION_REPORT_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/call_context.h"
#include "common/error.h"
#include "json/schema_validator.h"

namespace cryptoengine::json {

inline constexpr size_t kMaxReportEntries = 1000;
inline constexpr size_t kMaxReportBytes = 1 << 20;

struct ValidationError {
  std::string Path;     // "$" or "/a/0"
  std::string Message;  // English, covering nested causes
  std::string Keyword;  // e.g. "required"; "unknown" for the root
};

struct ValidationReport {
  bool Valid = false;
  std::vector<ValidationError> Errors;
};

// Sentinel: "invalid JSON schema".
Error ErrInvalidJSONSchema();

// No report and no error when `schema` is blank (the payload is not even
// parsed); otherwise the report of `payload` against `schema`. A failure
// wraps ErrInvalidJSONSchema: "invalid JSON schema: invalid JSON: <parser
// message>", "...: add resource failed: <message>" or "...: compilation
// failed: <message>". Parsing, compiling and validating stop once `ctx` is
// done; the failure is then "validating payload: " and the context's error.
Result<std::optional<ValidationReport>> validateJSON(const CallContext& ctx,
                                                     std::string_view payload,
                                                     std::string_view schema);

// The entries of a failed validation: one per node of `result`, depth
// first, a node before its causes, the root first ("$", "unknown"); bounded
// as a report is (see above).
std::vector<ValidationError> collectValidationErrors(
    const ValidationNode& result);

}  // namespace cryptoengine::json

#endif  // CRYPTO_ENGINE_JSON_VALIDATION_REPORT_H_
