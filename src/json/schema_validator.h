// Evaluates a payload against a compiled schema and returns its failures as
// a tree: a root node for the whole schema whose causes are the failing
// keywords, each with causes of its own (the branches of allOf, anyOf,
// oneOf, a "$ref" target, ...).
//
// Evaluation is bounded whatever the schema and payload:
// - it nests at most kMaxEvaluationDepth schemas deep and does at most
//   kMaxEvaluationSteps steps of work, where a step is one schema applied to
//   one value or bulk work of about the same cost (values scanned or
//   compared, bytes compared, counted or matched against a pattern); past
//   either limit it stops and reports the payload invalid with a cause
//   saying which limit was reached (so too when a pattern cannot be run on
//   a value: see Pattern::Search);
// - it stops with the context's error once the call's context is done;
// - the tree keeps the first kMaxKeptFailures failure nodes in depth-first
//   order (with their ancestors) and only counts the others; each message is
//   at most about kMaxMessageBytes long.
// A reference that applies a schema to the same value it is already being
// applied to (a loop that consumes no input) fails the "$ref" with a message
// instead of recursing.
//
// Instance locations view the member names of the evaluated document, which
// must outlive the result. Thread-safe: a call keeps its state on the
// caller's stack.
#ifndef CRYPTO_ENGINE_JSON_SCHEMA_VALIDATOR_H_
#define CRYPTO_ENGINE_JSON_SCHEMA_VALIDATOR_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/call_context.h"
#include "common/error.h"
#include "json/schema_compiler.h"
#include "json/schema_document.h"

namespace cryptoengine::json {

// Room for a schema that recurses through a "$ref" and one subschema per
// nesting level of the deepest payload ParseJSON accepts; about 1.2 KiB of
// native stack per level in a release build (several times that under the
// address sanitizer), so at most about 0.7 MiB.
inline constexpr size_t kMaxEvaluationDepth = 2 * kMaxNestingDepth + 64;
// Steps of work in one evaluation (a few seconds at most).
inline constexpr uint64_t kMaxEvaluationSteps = 10'000'000;
// Failure nodes kept in a result besides the root.
inline constexpr size_t kMaxKeptFailures = 1000;
// Longest message of a node, path or description, in bytes; longer texts
// are cut at a character boundary and end with "...".
inline constexpr size_t kMaxMessageBytes = 1024;

// A place in the payload: the last key or index of the path, linked to the
// place that contains it. Shared by every failure found there or below.
struct InstanceLocation {
  std::shared_ptr<const InstanceLocation> parent;  // null below the root
  std::string_view key;                            // a member's name
  uint64_t index = 0;                              // an item's index
  bool is_index = false;
};

struct ValidationNode {
  std::shared_ptr<const InstanceLocation> instance_location;  // null: root
  std::string_view keyword;  // the failing keyword; empty at the root
  std::string message;       // this node's own message
  std::vector<ValidationNode> causes;
  // Failure nodes found below this one that are not kept in `causes`, and
  // how many of them have no causes of their own.
  uint64_t omitted = 0;
  uint64_t omitted_leaves = 0;
};

// nullopt when `instance` is valid; otherwise the root failure node.
// Failure: the context's error, when it was done before evaluation ended.
Result<std::optional<ValidationNode>> Validate(const CompiledSchema& schema,
                                               const Value& instance,
                                               const CallContext& ctx);

// Cuts `text` to at most kMaxMessageBytes at a character boundary, ending it
// with "..." when anything was cut.
void BoundMessage(std::string& text);

// "$" for the root, otherwise "/" + keys and indices joined with "/"; at
// most about kMaxMessageBytes long.
std::string InstancePath(const InstanceLocation* location);

// The node's message followed by those of its innermost causes (the first
// few, then how many more), for example
// `value does not match the schema: at /a: expected string, got number`;
// at most about kMaxMessageBytes long.
std::string Describe(const ValidationNode& node);

}  // namespace cryptoengine::json

#endif  // CRYPTO_ENGINE_JSON_SCHEMA_VALIDATOR_H_
