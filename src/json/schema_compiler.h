// Compiles a JSON Schema document into a graph of Schema nodes that
// schema_validator.h evaluates.
//
// The draft comes from the root's "$schema" (draft-04, draft-06, draft-07,
// 2019-09 or 2020-12; 2020-12 when absent). A document is first registered
// (its "$id"s and anchors indexed), then checked against its draft's
// meta-schema and compiled: every keyword value is read once, patterns are
// compiled (schema_regex.h), and references ("$ref", "$dynamicRef",
// "$recursiveRef") are resolved within the document or to the embedded
// standard meta-schemas. Nothing is read from a file or the network; a
// reference to any other document fails compilation. "format" and the content
// keywords are annotations and assert nothing.
//
// Walks over the document recurse at most once per nesting level of the
// parsed JSON, which ParseJSON bounds; chains of references are followed
// with a work list, never by recursion.
#ifndef CRYPTO_ENGINE_JSON_SCHEMA_COMPILER_H_
#define CRYPTO_ENGINE_JSON_SCHEMA_COMPILER_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/call_context.h"
#include "common/error.h"
#include "json/schema_document.h"
#include "json/schema_regex.h"

namespace cryptoengine::json {

enum class Draft : uint8_t { k4, k6, k7, k2019, k2020 };

// The draft a "$schema" URI names, or nullopt for any other URI.
std::optional<Draft> DraftFromUri(std::string_view uri);

// The URI of a draft's meta-schema.
std::string_view MetaSchemaUri(Draft draft);

// Bits of Schema::types.
enum TypeBit : uint8_t {
  kTypeNull = 1,
  kTypeBoolean = 2,
  kTypeObject = 4,
  kTypeArray = 8,
  kTypeNumber = 16,
  kTypeString = 32,
  kTypeInteger = 64,
};

struct Schema;
struct Resource;

struct NamedSchema {
  std::string name;
  const Schema* schema = nullptr;
};

struct PatternSchema {
  std::unique_ptr<const Pattern> regex;
  const Schema* schema = nullptr;
};

struct DependentRequired {
  std::string name;
  std::vector<std::string> required;
};

// One compiled (sub)schema. Keywords that are absent hold their neutral
// value (null pointer, empty list, nullopt).
struct Schema {
  const Value* node = nullptr;  // its JSON
  Draft draft = Draft::k2020;
  const Resource* resource = nullptr;  // innermost enclosing resource

  bool is_boolean = false;  // a true/false schema
  bool boolean = true;

  // References. In draft-04 to draft-07 a "$ref" hides its siblings.
  const Schema* ref = nullptr;
  bool ref_only = false;
  const Schema* dynamic_ref = nullptr;  // "$dynamicRef" initial target
  std::string dynamic_anchor;  // its anchor name when dynamically resolved
  const Schema* recursive_ref = nullptr;  // "$recursiveRef" initial target

  uint8_t types = 0;  // TypeBit mask; 0 when "type" is absent
  const Value* enum_values = nullptr;
  const Value* const_value = nullptr;

  const Value* multiple_of = nullptr;
  const Value* minimum = nullptr;
  const Value* maximum = nullptr;
  const Value* exclusive_minimum = nullptr;
  const Value* exclusive_maximum = nullptr;

  std::optional<uint64_t> min_length, max_length;
  std::unique_ptr<const Pattern> pattern;

  std::optional<uint64_t> min_items, max_items, min_contains, max_contains;
  bool unique_items = false;
  std::vector<const Schema*> prefix_items;  // array "items" before 2020-12
  const Schema* items = nullptr;            // items after the prefix
  const Schema* contains = nullptr;
  const Schema* unevaluated_items = nullptr;

  std::optional<uint64_t> min_properties, max_properties;
  std::vector<std::string> required;
  std::vector<NamedSchema> properties;  // sorted by name
  std::vector<PatternSchema> pattern_properties;
  const Schema* additional_properties = nullptr;
  const Schema* property_names = nullptr;
  std::vector<NamedSchema> dependent_schemas;
  std::vector<DependentRequired> dependent_required;
  const Schema* unevaluated_properties = nullptr;

  std::vector<const Schema*> all_of, any_of, one_of;
  const Schema* not_schema = nullptr;
  const Schema* if_schema = nullptr;
  const Schema* then_schema = nullptr;
  const Schema* else_schema = nullptr;
};

// A schema resource: a document root or a subschema with its own "$id".
struct Resource {
  std::string uri;  // absolute, without fragment
  const Value* root = nullptr;
  Draft draft = Draft::k2020;
  const Schema* root_schema = nullptr;
  bool recursive_anchor = false;  // "$recursiveAnchor": true at the root
  std::vector<NamedSchema> dynamic_anchors;
};

// A compiled schema; owns its nodes and refers to the documents compiled.
// Immutable, so one value may be evaluated by any number of threads at once.
class CompiledSchema {
 public:
  const Schema& root() const { return *root_; }

 private:
  friend class SchemaCompiler;
  std::deque<Schema> schemas_;
  std::deque<Resource> resources_;
  const Schema* root_ = nullptr;
};

// Compiles one document. Use once: AddResource, then Compile.
class SchemaCompiler {
 public:
  // `default_draft` applies to a document whose root has no "$schema".
  explicit SchemaCompiler(Draft default_draft = Draft::k2020);
  ~SchemaCompiler();

  // Registers `document` under `name` (its base URI unless the root has an
  // "$id"). Failure: the document's identifiers cannot be indexed (an
  // unknown "$schema", an invalid or duplicate "$id" or anchor).
  // REQUIRES: the document of `root` outlives the compiled schema.
  Status AddResource(std::string_view name, const Value& root);

  // Checks the registered document against its meta-schema (unless
  // `check_meta_schema` is false, as for the meta-schemas themselves) and
  // compiles it, stopping early once `ctx` is done. Failure: the
  // validator's message, or the context's error.
  Result<std::unique_ptr<const CompiledSchema>> Compile(
      const CallContext& ctx, bool check_meta_schema = true);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cryptoengine::json

#endif  // CRYPTO_ENGINE_JSON_SCHEMA_COMPILER_H_
