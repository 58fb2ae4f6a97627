// Evaluates a payload against a compiled schema and returns its failures as
// a tree: a root node for the whole schema whose causes are the failing
// keywords, each with causes of its own (the branches of allOf, anyOf,
// oneOf, a "$ref" target, ...).
//
// Evaluation is bounded whatever the schema and payload: it nests at most
// kMaxEvaluationDepth schemas deep and takes at most kMaxEvaluationSteps
// steps; past either limit it stops and reports the payload invalid with a
// cause saying which limit was reached. A reference that applies a schema
// to the same value it is already being applied to (a loop that consumes
// no input) fails the "$ref" with a message instead of recursing.
//
// Thread-safe: a call keeps its state on the caller's stack.
#ifndef CRYPTO_ENGINE_JSON_SCHEMA_VALIDATOR_H_
#define CRYPTO_ENGINE_JSON_SCHEMA_VALIDATOR_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/schema_compiler.h"
#include "json/schema_document.h"

namespace cryptoengine::json {

// Room for a schema that recurses through a "$ref" and one subschema per
// nesting level of the deepest payload ParseJSON accepts; about 1.2 KiB of
// native stack per level in a release build (several times that under the
// address sanitizer), so at most about 0.7 MiB.
inline constexpr size_t kMaxEvaluationDepth = 2 * kMaxNestingDepth + 64;
// Schemas applied to values in one evaluation (a few seconds at most).
inline constexpr uint64_t kMaxEvaluationSteps = 10'000'000;

struct ValidationNode {
  std::vector<std::string> instance_location;  // keys and indices as written
  std::string keyword_location;  // JSON Pointer of the keyword; "" at the root
  std::string message;           // this node's own message
  std::vector<ValidationNode> causes;
};

// nullopt when `instance` is valid; otherwise the root failure node.
std::optional<ValidationNode> Validate(const CompiledSchema& schema,
                                       const Value& instance);

// "$" for the empty location, otherwise "/" + segments joined with "/".
std::string InstancePath(const std::vector<std::string>& location);

// The node's message followed by those of its innermost causes (the first
// few, then how many more), for example
// `value does not match the schema: at /a: expected string, got number`.
std::string Describe(const ValidationNode& node);

}  // namespace cryptoengine::json

#endif  // CRYPTO_ENGINE_JSON_SCHEMA_VALIDATOR_H_
