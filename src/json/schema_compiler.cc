/*
 * Turns a parsed JSON Schema document into a graph of Schema nodes joined by pointers. AddResource
 * picks the draft and scans the document, indexing the resources and anchors that references may
 * name. Compile optionally validates the document against its draft's meta-schema and then
 * compiles the tree from the root. References met on the way are queued, and ResolvePending links
 * them once their targets are compiled, which may bring in an embedded meta-schema. The index is
 * keyed by the addresses of document values, and the result points into the document, so the
 * document must stay in place while either is used.
 */
#include "json/schema_compiler.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "json/meta_schemas.h"
#include "json/schema_number.h"
#include "json/schema_uri.h"
#include "json/schema_validator.h"

namespace cryptoengine::json {

std::optional<Draft> DraftFromUri(std::string_view uri) {
  if (uri.ends_with("#")) uri.remove_suffix(1);
  if (uri.starts_with("https://")) {
    uri.remove_prefix(8);
  } else if (uri.starts_with("http://")) {
    uri.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  if (uri == "json-schema.org/draft-04/schema") return Draft::k4;
  if (uri == "json-schema.org/draft-06/schema") return Draft::k6;
  if (uri == "json-schema.org/draft-07/schema") return Draft::k7;
  if (uri == "json-schema.org/draft/2019-09/schema") return Draft::k2019;
  if (uri == "json-schema.org/draft/2020-12/schema") return Draft::k2020;
  return std::nullopt;
}

// Gives the spelling without a fragment, which is the form that FindMetaSchema expects. The newest
// draft is returned after the switch, so every path through the function returns a value.
std::string_view MetaSchemaUri(Draft draft) {
  switch (draft) {
    case Draft::k4:
      return "http://json-schema.org/draft-04/schema";
    case Draft::k6:
      return "http://json-schema.org/draft-06/schema";
    case Draft::k7:
      return "http://json-schema.org/draft-07/schema";
    case Draft::k2019:
      return "https://json-schema.org/draft/2019-09/schema";
    case Draft::k2020:
      break;
  }
  return "https://json-schema.org/draft/2020-12/schema";
}

namespace {

// The keywords that ReadKeywords acts on. "$defs", "definitions" and "contentSchema" have no
// entry, as they are merely searched for identifiers by Scan.
enum class Kw : uint8_t {
  kRef,
  kDynamicRef,
  kRecursiveRef,
  kType,
  kEnum,
  kConst,
  kMultipleOf,
  kMinimum,
  kMaximum,
  kExclusiveMinimum,
  kExclusiveMaximum,
  kMinLength,
  kMaxLength,
  kPattern,
  kItems,
  kPrefixItems,
  kAdditionalItems,
  kMinItems,
  kMaxItems,
  kUniqueItems,
  kContains,
  kMinContains,
  kMaxContains,
  kUnevaluatedItems,
  kRequired,
  kProperties,
  kPatternProperties,
  kAdditionalProperties,
  kMinProperties,
  kMaxProperties,
  kPropertyNames,
  kDependencies,
  kDependentSchemas,
  kDependentRequired,
  kUnevaluatedProperties,
  kAllOf,
  kAnyOf,
  kOneOf,
  kNot,
  kIf,
  kThen,
  kElse,
};

struct KeywordInfo {
  Kw kw;
  // Both ends are inclusive. The range test compares enumerators, so Draft must list the drafts
  // from oldest to newest.
  Draft first, last;  // drafts that know the keyword
};

// A null result means no draft gives the name a meaning here. A non-null one still has to be
// checked against the draft range: "dependencies" is found for every schema but applies up to
// draft-07.
const KeywordInfo* FindKeyword(std::string_view name) {
  using D = Draft;
  static const std::unordered_map<std::string_view, KeywordInfo> table = {
      {"$ref", {Kw::kRef, D::k4, D::k2020}},
      {"$dynamicRef", {Kw::kDynamicRef, D::k2020, D::k2020}},
      {"$recursiveRef", {Kw::kRecursiveRef, D::k2019, D::k2019}},
      {"type", {Kw::kType, D::k4, D::k2020}},
      {"enum", {Kw::kEnum, D::k4, D::k2020}},
      {"const", {Kw::kConst, D::k6, D::k2020}},
      {"multipleOf", {Kw::kMultipleOf, D::k4, D::k2020}},
      {"minimum", {Kw::kMinimum, D::k4, D::k2020}},
      {"maximum", {Kw::kMaximum, D::k4, D::k2020}},
      {"exclusiveMinimum", {Kw::kExclusiveMinimum, D::k4, D::k2020}},
      {"exclusiveMaximum", {Kw::kExclusiveMaximum, D::k4, D::k2020}},
      {"minLength", {Kw::kMinLength, D::k4, D::k2020}},
      {"maxLength", {Kw::kMaxLength, D::k4, D::k2020}},
      {"pattern", {Kw::kPattern, D::k4, D::k2020}},
      {"items", {Kw::kItems, D::k4, D::k2020}},
      {"prefixItems", {Kw::kPrefixItems, D::k2020, D::k2020}},
      {"additionalItems", {Kw::kAdditionalItems, D::k4, D::k2019}},
      {"minItems", {Kw::kMinItems, D::k4, D::k2020}},
      {"maxItems", {Kw::kMaxItems, D::k4, D::k2020}},
      {"uniqueItems", {Kw::kUniqueItems, D::k4, D::k2020}},
      {"contains", {Kw::kContains, D::k6, D::k2020}},
      {"minContains", {Kw::kMinContains, D::k2019, D::k2020}},
      {"maxContains", {Kw::kMaxContains, D::k2019, D::k2020}},
      {"unevaluatedItems", {Kw::kUnevaluatedItems, D::k2019, D::k2020}},
      {"required", {Kw::kRequired, D::k4, D::k2020}},
      {"properties", {Kw::kProperties, D::k4, D::k2020}},
      {"patternProperties", {Kw::kPatternProperties, D::k4, D::k2020}},
      {"additionalProperties", {Kw::kAdditionalProperties, D::k4, D::k2020}},
      {"minProperties", {Kw::kMinProperties, D::k4, D::k2020}},
      {"maxProperties", {Kw::kMaxProperties, D::k4, D::k2020}},
      {"propertyNames", {Kw::kPropertyNames, D::k6, D::k2020}},
      {"dependencies", {Kw::kDependencies, D::k4, D::k7}},
      {"dependentSchemas", {Kw::kDependentSchemas, D::k2019, D::k2020}},
      {"dependentRequired", {Kw::kDependentRequired, D::k2019, D::k2020}},
      {"unevaluatedProperties",
       {Kw::kUnevaluatedProperties, D::k2019, D::k2020}},
      {"allOf", {Kw::kAllOf, D::k4, D::k2020}},
      {"anyOf", {Kw::kAnyOf, D::k4, D::k2020}},
      {"oneOf", {Kw::kOneOf, D::k4, D::k2020}},
      {"not", {Kw::kNot, D::k4, D::k2020}},
      {"if", {Kw::kIf, D::k7, D::k2020}},
      {"then", {Kw::kThen, D::k7, D::k2020}},
      {"else", {Kw::kElse, D::k7, D::k2020}},
  };
  auto it = table.find(name);
  return it == table.end() ? nullptr : &it->second;
}

// Keywords whose value is one subschema, a list of them, or a map of them.
// Identifiers are looked for only below these.
constexpr std::string_view kSingleSubschema[] = {"additionalItems",
                                                 "additionalProperties",
                                                 "contains",
                                                 "not",
                                                 "propertyNames",
                                                 "if",
                                                 "then",
                                                 "else",
                                                 "unevaluatedItems",
                                                 "unevaluatedProperties",
                                                 "contentSchema",
                                                 "items"};
// "items" is in this list and in the previous one because it may hold one schema or an array of
// them. Scan decides by the kind of the value.
constexpr std::string_view kListSubschemas[] = {"allOf", "anyOf", "oneOf",
                                                "prefixItems", "items"};
// "dependencies" may also map a name to a list of property names. Scan passes over such entries,
// since an array is not a schema value.
constexpr std::string_view kMapSubschemas[] = {
    "properties", "patternProperties", "definitions",
    "$defs",      "dependentSchemas",  "dependencies"};

template <size_t N>
bool In(const std::string_view (&list)[N], std::string_view name) {
  return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

bool IsSchemaValue(const Value& v) {
  return v.kind() == Kind::kObject || v.kind() == Kind::kBoolean;
}

// Where a subschema sits in its document: its parent's place and its own
// escaped JSON Pointer token; null for the document root. Recording a place
// costs its token alone, however deep it is, so the places of a document take
// space in proportion to its size; the pointer is spelled out for messages.
struct Place {
  const Place* parent;
  std::string token;
};

// The JSON Pointer of `place`; "" for the root, at most about
// kMaxMessageBytes long.
std::string Pointer(const Place* place) {
  // The links run from the leaf to the root, so they are collected first and written in reverse.
  std::vector<const Place*> chain;
  for (; place != nullptr; place = place->parent) chain.push_back(place);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    out += '/';
    out += (*it)->token;
    // Each token adds at least its "/", so the loop ends after at most kMaxMessageBytes + 1 tokens
    // however deep the place is.
    if (out.size() > kMaxMessageBytes) break;
  }
  BoundMessage(out);
  return out;
}

// A JSON Pointer array index: digits without leading zeros.
std::optional<size_t> ArrayIndex(std::string_view token) {
  // "0" is accepted and "01" is not, so each element has exactly one spelling.
  if (token.empty() || (token.size() > 1 && token[0] == '0'))
    return std::nullopt;
  size_t index = 0;
  auto [ptr, ec] =
      std::from_chars(token.data(), token.data() + token.size(), index);
  // Both checks are needed: the error code catches an index too large for size_t, and the end
  // pointer catches trailing characters, as in "12x".
  if (ec != std::errc() || ptr != token.data() + token.size())
    return std::nullopt;
  return index;
}

}  // namespace

// Holds the working state of one compilation. AddResource must succeed before Compile, and Compile
// can deliver a result once, because it moves out_ to the caller.
class SchemaCompiler::Impl {
 public:
  explicit Impl(Draft default_draft) : default_draft_(default_draft) {}

  Status AddResource(std::string_view name, const Value& root) {
    root_ = &root;
    Draft draft = default_draft_;
    if (const Value* s = root.Find("$schema");
        s && s->kind() == Kind::kString) {
      auto d = DraftFromUri(s->text());
      if (!d) {
        // An unknown "$schema" is remembered here and reported by Compile. The scan still goes on,
        // using the default draft.
        unknown_schema_ = s->text();
      } else {
        draft = *d;
      }
    }
    name_ = name;
    // The caller's name becomes the base URI, against which a relative "$id" or "$ref" at the root
    // is resolved.
    auto root_resource = RegisterDocument(root, std::string(name), draft);
    if (!root_resource) return std::unexpected(root_resource.error());
    return {};
  }

  Result<std::unique_ptr<const CompiledSchema>> Compile(
      const CallContext& ctx, bool check_meta_schema) {
    // The helpers read the context through this pointer, so the caller's object has to live until
    // Compile returns.
    ctx_ = &ctx;
    const Value& root = *root_;
    // Looked up through the index because an "$id" at the root may have opened a resource of its
    // own, separate from the one registered under the caller's name. Its draft is the one that
    // applies.
    const Resource& root_resource = *nodes_.at(&root).resource;
    if (!unknown_schema_.empty()) {
      return Fail(fmt::format(
          "cannot load meta-schema \"{}\": only the standard drafts are "
          "available",
          unknown_schema_));
    }
    // Done before compiling, so a malformed schema is described as a violation of the meta-schema
    // rather than by the first keyword that ReadKeywords refuses.
    if (check_meta_schema) {
      if (auto st = CheckMetaSchema(root, root_resource.draft); !st) {
        return std::unexpected(st.error());
      }
    }
    auto compiled = CompileNode(root, nodes_.at(&root));
    if (!compiled) return std::unexpected(compiled.error());
    out_->root_ = *compiled;
    // Until this has run, reference fields are still unset, so the result must not be handed out
    // earlier.
    if (auto st = ResolvePending(); !st) return std::unexpected(st.error());
    return std::unique_ptr<const CompiledSchema>(std::move(out_));
  }

 private:
  struct NodeInfo {
    // Supplies the base URI and the draft for the node.
    const Resource* resource;
    // Used for error messages; null at a document's root.
    const Place* place;
  };

  enum class RefKind : uint8_t { kRef, kDynamic, kRecursive };

  struct PendingRef {
    // Written through once the target is known. This needs out_->schemas_ to keep its elements at
    // fixed addresses while it grows.
    Schema* from;
    RefKind kind;
    std::string uri;  // absolute
  };

  struct Target {
    const Value* node;
    NodeInfo info;
  };

  // --- registration -------------------------------------------------------

  const Place* Child(const Place* parent, std::string_view token) {
    // A deque does not move its elements when one is appended, so the returned pointer stays valid
    // as more places are added. The token is stored escaped: a key "a/b" becomes "a~1b".
    return &places_.emplace_back(Place{parent, EscapePointerToken(token)});
  }

  Result<Resource*> NewResource(std::string uri, const Value& root,
                                Draft draft) {
    // Two subschemas claiming one URI would make references to it ambiguous, so the second is
    // refused.
    if (resources_by_uri_.contains(uri)) {
      return Fail(fmt::format("duplicate schema resource \"{}\"", uri));
    }
    Resource& r = out_->resources_.emplace_back();
    r.uri = std::move(uri);
    r.root = &root;
    r.draft = draft;
    resources_by_uri_[r.uri] = &r;
    return &r;
  }

  Result<Resource*> RegisterDocument(const Value& root, std::string uri,
                                     Draft draft) {
    auto r = NewResource(uri, root, draft);
    if (!r) return r;
    if (auto st = Scan(root, **r, nullptr); !st)
      return std::unexpected(st.error());
    return r;
  }

  Status AddAnchor(Resource& r, std::string_view name, const Value& node) {
    // The key is the full reference, such as "root.json#item", so the same anchor name may be used
    // in different resources.
    std::string key = r.uri + "#" + std::string(name);
    auto [it, inserted] = anchors_.emplace(std::move(key), &node);
    // Meeting the same node again is accepted, for instance when "$anchor" and "$dynamicAnchor" on
    // one schema have the same name. A different node under that name is an error.
    if (!inserted && it->second != &node) {
      return Fail(fmt::format("duplicate anchor \"{}\"", it->first));
    }
    return {};
  }

  // Indexes the identifiers of `node` and of the subschemas below it.
  Status Scan(const Value& node, Resource& parent, const Place* place) {
    if (nodes_.contains(&node)) return {};
    Resource* r = &parent;
    if (node.kind() == Kind::kObject) {
      // The enclosing resource's draft decides how the identifier is spelled and read, even if
      // this node then declares another draft for itself.
      Draft d = parent.draft;
      // Up to draft-07 a "$ref" overrides its siblings, so an "$id" beside it is not an identifier
      // and must not change the base URI.
      bool ref_only = d <= Draft::k7 && node.Find("$ref") != nullptr;
      const Value* id = node.Find(d == Draft::k4 ? "id" : "$id");
      if (id && id->kind() == Kind::kString && !ref_only) {
        std::string resolved = ResolveUri(parent.uri, id->text());
        auto [uri, fragment] = SplitFragment(resolved);
        bool fragment_only = id->text().starts_with("#");
        // A new resource begins if the identifier changes the base URI. In draft-07, "$id":
        // "#item" inside "root.json" keeps the resource and becomes the anchor "root.json#item"
        // below.
        if (!fragment_only && uri != parent.uri) {
          Draft nd = d;
          if (const Value* s = node.Find("$schema");
              s && s->kind() == Kind::kString) {
            // An embedded resource may switch drafts with its own "$schema". An unrecognized one
            // keeps the enclosing draft instead of failing.
            nd = DraftFromUri(s->text()).value_or(d);
          }
          auto nr = NewResource(std::string(uri), node, nd);
          if (!nr) return std::unexpected(nr.error());
          r = *nr;
        }
        if (!fragment.empty()) {
          if (d >= Draft::k2019) {
            return Fail(
                fmt::format("\"$id\" {} must not have a fragment", id->text()));
          }
          if (auto st = AddAnchor(*r, fragment, node); !st) return st;
        }
      }
      // From here on the draft of the resource the node belongs to counts, which may be one opened
      // just above.
      if (r->draft >= Draft::k2019) {
        if (const Value* a = node.Find("$anchor");
            a && a->kind() == Kind::kString) {
          if (auto st = AddAnchor(*r, a->text(), node); !st) return st;
        }
        if (r->draft == Draft::k2020) {
          if (const Value* a = node.Find("$dynamicAnchor");
              a && a->kind() == Kind::kString) {
            // A dynamic anchor also serves as an ordinary anchor, so a plain "$ref" can reach it
            // by name.
            if (auto st = AddAnchor(*r, a->text(), node); !st) return st;
            // The schema pointer stays null for now, since nothing is compiled during the scan.
            // The queue entry on the next line makes ResolvePending fill it in.
            r->dynamic_anchors.push_back({std::string(a->text()), nullptr});
            dynamic_anchor_nodes_.push_back({r, &node});
          }
        }
        // "$recursiveAnchor" takes effect at the root of a resource and is ignored on any schema
        // below it.
        if (r->root == &node) {
          if (const Value* a = node.Find("$recursiveAnchor");
              a && a->kind() == Kind::kBoolean && a->boolean()) {
            r->recursive_anchor = true;
          }
        }
      }
    }
    if (r->root == &node) resource_roots_.push_back(r);
    nodes_.emplace(&node, NodeInfo{r, place});
    if (node.kind() != Kind::kObject) return {};
    // The descent follows the listed keywords alone, so an "$id" inside "const", "enum" or an
    // unknown member is plain data and registers nothing.
    for (const Member& m : node.members()) {
      const Value& v = m.value;
      const Place* here = Child(place, m.key);
      if (In(kSingleSubschema, m.key) && IsSchemaValue(v)) {
        if (auto st = Scan(v, *r, here); !st) return st;
      } else if (In(kListSubschemas, m.key) && v.kind() == Kind::kArray) {
        size_t i = 0;
        for (const Value& item : v.items()) {
          // Counts skipped elements as well, so that the recorded pointer names the element's true
          // position.
          const size_t index = i++;
          if (!IsSchemaValue(item)) continue;
          if (auto st = Scan(item, *r, Child(here, std::to_string(index))); !st)
            return st;
        }
      } else if (In(kMapSubschemas, m.key) && v.kind() == Kind::kObject) {
        for (const Member& e : v.members()) {
          if (!IsSchemaValue(e.value)) continue;
          if (auto st = Scan(e.value, *r, Child(here, e.key)); !st) return st;
        }
      }
    }
    return {};
  }

  // --- meta-schema check --------------------------------------------------

  Status CheckMetaSchema(const Value& root, Draft draft) {
    const CompiledSchema* meta = CompiledMetaSchema(draft);
    if (meta == nullptr) return Fail("meta-schema unavailable");
    auto failure = Validate(*meta, root, *ctx_);
    // Two layers are unpacked: the outer result fails if validation could not be carried out,
    // while the inner value is set if the schema broke a rule. An empty inner value means that the
    // schema is valid.
    if (!failure) return std::unexpected(failure.error());
    if (!*failure) return {};
    return Fail(fmt::format("{} is not valid against {}: {}", name_,
                            MetaSchemaUri(draft), Describe(**failure)));
  }

  // --- compilation --------------------------------------------------------

  Result<Schema*> CompileNode(const Value& node, const NodeInfo& info) {
    // Each node is compiled once. This is also what ends reference cycles: for {"$ref": "#"} the
    // queued reference leads back to the root, which is found here.
    if (auto it = compiled_.find(&node); it != compiled_.end()) {
      return it->second;
    }
    // The reference is used while nested schemas are being added to the same container, so
    // appending must not move existing elements.
    Schema& s = out_->schemas_.emplace_back();
    compiled_[&node] = &s;
    s.node = &node;
    s.resource = info.resource;
    s.draft = info.resource->draft;
    if (node.kind() == Kind::kBoolean) {
      s.is_boolean = true;
      s.boolean = node.boolean();
      return &s;
    }
    // Reached for a document root or a reference target, such as "#/properties/a/minimum" pointing
    // at a number. Subschemas under keywords have already been checked by ReadKeywords.
    if (node.kind() != Kind::kObject) {
      return Fail(
          fmt::format("schema at \"{}\" is neither an object nor a boolean",
                      Pointer(info.place)));
    }
    if (auto st = ReadKeywords(s, node, info); !st)
      return std::unexpected(st.error());
    return &s;
  }

  // Prefers what Scan recorded, because the child may belong to a resource of its own. A child
  // that was not scanned, for example below an unknown member reached by a pointer, takes over the
  // parent's resource.
  Result<const Schema*> Sub(const Value& child, const NodeInfo& parent,
                            const Place* place) {
    if (auto it = nodes_.find(&child); it != nodes_.end()) {
      return CompileNode(child, it->second);
    }
    return CompileNode(child, NodeInfo{parent.resource, place});
  }

  Result<std::vector<const Schema*>> SubList(const Value& list,
                                             const NodeInfo& parent,
                                             const Place* place) {
    std::vector<const Schema*> out;
    out.reserve(list.size());
    for (const Value& item : list.items()) {
      // Every element is either appended or ends the function, so the list's current size is the
      // element's index.
      auto s = Sub(item, parent, Child(place, std::to_string(out.size())));
      if (!s) return std::unexpected(s.error());
      out.push_back(*s);
    }
    return out;
  }

  static Status Invalid(std::string_view keyword, const NodeInfo& info) {
    return Fail(fmt::format("invalid value of \"{}\" at \"{}\"", keyword,
                            Pointer(info.place)));
  }

  static std::optional<uint64_t> NonNegative(const Value& v) {
    if (v.kind() != Kind::kNumber || !IsIntegral(v) || v.number() < 0) {
      return std::nullopt;
    }
    // 2^64 is about 1.845e19, and converting a double at or above it to uint64_t is undefined.
    // Large counts are therefore clamped: 1e30 becomes the largest uint64_t.
    if (v.number() >= 1.8e19) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(v.number());
  }

  static std::optional<uint8_t> TypeBitOf(std::string_view name) {
    if (name == "null") return kTypeNull;
    if (name == "boolean") return kTypeBoolean;
    if (name == "object") return kTypeObject;
    if (name == "array") return kTypeArray;
    if (name == "number") return kTypeNumber;
    if (name == "string") return kTypeString;
    if (name == "integer") return kTypeInteger;
    return std::nullopt;
  }

  // The failures carry no text because the callers replace them with a message naming the keyword
  // and its place. An empty array is accepted and gives an empty list.
  static Result<std::vector<std::string>> StringList(const Value& v) {
    if (v.kind() != Kind::kArray) return Fail("");
    std::vector<std::string> out;
    for (const Value& e : v.items()) {
      if (e.kind() != Kind::kString) return Fail("");
      out.emplace_back(e.text());
    }
    return out;
  }

  Status ReadKeywords(Schema& s, const Value& node, const NodeInfo& info) {
    Draft d = s.draft;
    s.ref_only = d <= Draft::k7 && node.Find("$ref") != nullptr;
    // In draft-04 these keywords are booleans that modify "minimum" and "maximum". Members come in
    // any order, so the flags are held until the loop is over.
    bool exclusive_min_flag = false, exclusive_max_flag = false;
    bool items_array = false;  // "items" is a list: "additionalItems" applies
    // Held back for the same reason: "additionalItems" may come before the "items" that decides
    // whether it counts.
    const Schema* additional_items = nullptr;
    for (const Member& m : node.members()) {
      const KeywordInfo* k = FindKeyword(m.key);
      // A keyword outside its drafts is ignored like an unknown one, not reported. "const" in a
      // draft-04 schema has no effect, for example.
      if (k == nullptr || d < k->first || d > k->last) continue;
      if (s.ref_only && k->kw != Kw::kRef) continue;
      const Value& v = m.value;
      const Place* here = Child(info.place, m.key);
      auto invalid = [&] { return Invalid(m.key, info); };
      // The helpers from here on check the value's kind, fill one field and report a bad value
      // under the current keyword, so most cases of the switch are a single call.
      auto sub = [&](const Schema*& slot) -> Status {
        if (!IsSchemaValue(v)) return invalid();
        auto r = Sub(v, info, here);
        if (!r) return std::unexpected(r.error());
        slot = *r;
        return {};
      };
      auto sub_list = [&](std::vector<const Schema*>& slot) -> Status {
        if (v.kind() != Kind::kArray) return invalid();
        // All elements are checked before the first is compiled, so a bad entry is reported as an
        // invalid keyword value.
        for (const Value& e : v.items()) {
          if (!IsSchemaValue(e)) return invalid();
        }
        auto r = SubList(v, info, here);
        if (!r) return std::unexpected(r.error());
        slot = std::move(*r);
        return {};
      };
      auto sub_map = [&](std::vector<NamedSchema>& slot) -> Status {
        if (v.kind() != Kind::kObject) return invalid();
        for (const Member& e : v.members()) {
          if (!IsSchemaValue(e.value)) return invalid();
          auto r = Sub(e.value, info, Child(here, e.key));
          if (!r) return std::unexpected(r.error());
          slot.push_back({std::string(e.key), *r});
        }
        return {};
      };
      auto count = [&](std::optional<uint64_t>& slot) -> Status {
        slot = NonNegative(v);
        if (!slot) return invalid();
        return {};
      };
      auto number = [&](const Value*& slot) -> Status {
        if (v.kind() != Kind::kNumber) return invalid();
        // Keeps a pointer to the number in the document instead of a double, so its exact text
        // remains available.
        slot = &v;
        return {};
      };
      auto ref = [&](RefKind kind) -> Status {
        if (v.kind() != Kind::kString) return invalid();
        // The target is not compiled here. Queuing it lets references point forward, or back to a
        // schema still being read, without recursion.
        pending_.push_back(
            {&s, kind, ResolveUri(info.resource->uri, v.text())});
        return {};
      };
      Status st;
      switch (k->kw) {
        case Kw::kRef:
          st = ref(RefKind::kRef);
          break;
        case Kw::kDynamicRef:
          st = ref(RefKind::kDynamic);
          break;
        case Kw::kRecursiveRef:
          st = ref(RefKind::kRecursive);
          break;
        case Kw::kType:
          if (v.kind() == Kind::kString) {
            auto bit = TypeBitOf(v.text());
            if (!bit) return invalid();
            s.types = *bit;
          } else if (v.kind() == Kind::kArray) {
            for (const Value& e : v.items()) {
              auto bit = e.kind() == Kind::kString ? TypeBitOf(e.text())
                                                   : std::nullopt;
              if (!bit) return invalid();
              s.types |= *bit;
            }
            // An empty list leaves the mask at zero, the same as for a schema without "type", so a
            // nonzero mask is needed to tell them apart.
            if (s.types == 0) s.types = 0x80;  // "type": [] admits nothing
          } else {
            return invalid();
          }
          break;
        case Kw::kEnum:
          if (v.kind() != Kind::kArray) return invalid();
          s.enum_values = &v;
          break;
        case Kw::kConst:
          s.const_value = &v;
          break;
        case Kw::kMultipleOf:
          st = number(s.multiple_of);
          // Runs after the kind check has passed, as ToDecimal needs a number's text. A negative
          // divisor or one without digits is refused.
          if (st) {
            Decimal divisor = ToDecimal(v.text());
            if (divisor.digits.empty() || divisor.negative) return invalid();
          }
          break;
        case Kw::kMinimum:
          st = number(s.minimum);
          break;
        case Kw::kMaximum:
          st = number(s.maximum);
          break;
        case Kw::kExclusiveMinimum:
          if (d == Draft::k4) {
            if (v.kind() != Kind::kBoolean) return invalid();
            exclusive_min_flag = v.boolean();
          } else {
            st = number(s.exclusive_minimum);
          }
          break;
        case Kw::kExclusiveMaximum:
          if (d == Draft::k4) {
            if (v.kind() != Kind::kBoolean) return invalid();
            exclusive_max_flag = v.boolean();
          } else {
            st = number(s.exclusive_maximum);
          }
          break;
        case Kw::kMinLength:
          st = count(s.min_length);
          break;
        case Kw::kMaxLength:
          st = count(s.max_length);
          break;
        case Kw::kPattern: {
          if (v.kind() != Kind::kString) return invalid();
          if (Status done = CallIsDone(); !done)
            return std::unexpected(done.error());
          auto re = Pattern::Compile(v.text());
          if (!re) return std::unexpected(re.error().Wrap(Pointer(here)));
          s.pattern = std::move(*re);
          break;
        }
        case Kw::kItems:
          // Up to 2019-09 an array here means one schema per position, which 2020-12 calls
          // "prefixItems"; both fill the same field. In 2020-12 an array falls to the other branch
          // and is refused.
          if (v.kind() == Kind::kArray && d <= Draft::k2019) {
            st = sub_list(s.prefix_items);
            items_array = true;
          } else {
            st = sub(s.items);
          }
          break;
        case Kw::kPrefixItems:
          st = sub_list(s.prefix_items);
          break;
        case Kw::kAdditionalItems:
          // Only meaningful beside an array "items"; resolved below.
          st = sub(additional_items);
          break;
        case Kw::kMinItems:
          st = count(s.min_items);
          break;
        case Kw::kMaxItems:
          st = count(s.max_items);
          break;
        case Kw::kUniqueItems:
          if (v.kind() != Kind::kBoolean) return invalid();
          s.unique_items = v.boolean();
          break;
        case Kw::kContains:
          st = sub(s.contains);
          break;
        case Kw::kMinContains:
          st = count(s.min_contains);
          break;
        case Kw::kMaxContains:
          st = count(s.max_contains);
          break;
        case Kw::kUnevaluatedItems:
          st = sub(s.unevaluated_items);
          break;
        case Kw::kRequired: {
          auto list = StringList(v);
          if (!list) return invalid();
          s.required = std::move(*list);
          break;
        }
        case Kw::kProperties:
          st = sub_map(s.properties);
          break;
        case Kw::kPatternProperties: {
          if (v.kind() != Kind::kObject) return invalid();
          for (const Member& e : v.members()) {
            if (!IsSchemaValue(e.value)) return invalid();
            if (Status done = CallIsDone(); !done)
              return std::unexpected(done.error());
            // The member's name is the regular expression, so it is compiled along with the schema
            // it selects.
            auto re = Pattern::Compile(e.key);
            if (!re) return std::unexpected(re.error().Wrap(Pointer(here)));
            auto r = Sub(e.value, info, Child(here, e.key));
            if (!r) return std::unexpected(r.error());
            s.pattern_properties.push_back({std::move(*re), *r});
          }
          break;
        }
        case Kw::kAdditionalProperties:
          st = sub(s.additional_properties);
          break;
        case Kw::kMinProperties:
          st = count(s.min_properties);
          break;
        case Kw::kMaxProperties:
          st = count(s.max_properties);
          break;
        case Kw::kPropertyNames:
          st = sub(s.property_names);
          break;
        case Kw::kDependencies:
          if (v.kind() != Kind::kObject) return invalid();
          for (const Member& e : v.members()) {
            // The older keyword combines two forms: a list of names means required properties, a
            // schema means one to apply. They are stored in the fields of "dependentRequired" and
            // "dependentSchemas", so both generations end up with the same layout.
            if (e.value.kind() == Kind::kArray) {
              auto list = StringList(e.value);
              if (!list) return invalid();
              s.dependent_required.push_back(
                  {std::string(e.key), std::move(*list)});
            } else if (IsSchemaValue(e.value)) {
              auto r = Sub(e.value, info, Child(here, e.key));
              if (!r) return std::unexpected(r.error());
              s.dependent_schemas.push_back({std::string(e.key), *r});
            } else {
              return invalid();
            }
          }
          break;
        case Kw::kDependentSchemas:
          st = sub_map(s.dependent_schemas);
          break;
        case Kw::kDependentRequired:
          if (v.kind() != Kind::kObject) return invalid();
          for (const Member& e : v.members()) {
            auto list = StringList(e.value);
            if (!list) return invalid();
            s.dependent_required.push_back(
                {std::string(e.key), std::move(*list)});
          }
          break;
        case Kw::kUnevaluatedProperties:
          st = sub(s.unevaluated_properties);
          break;
        case Kw::kAllOf:
          st = sub_list(s.all_of);
          break;
        case Kw::kAnyOf:
          st = sub_list(s.any_of);
          break;
        case Kw::kOneOf:
          st = sub_list(s.one_of);
          break;
        case Kw::kNot:
          st = sub(s.not_schema);
          break;
        case Kw::kIf:
          st = sub(s.if_schema);
          break;
        case Kw::kThen:
          st = sub(s.then_schema);
          break;
        case Kw::kElse:
          st = sub(s.else_schema);
          break;
      }
      // The first bad keyword in document order ends the reading.
      if (!st) return st;
    }
    // With "items": [A, B] and "additionalItems": C, the result is prefix_items = [A, B] and items
    // = C, the layout that 2020-12 produces directly. Without "additionalItems" the field is null.
    // If "items" is a single schema, "additionalItems" is dropped.
    if (items_array) s.items = additional_items;
    if (d == Draft::k4) {
      // Turns the draft-04 form into the later one: "minimum": 5 with "exclusiveMinimum": true
      // leaves minimum null and exclusive_minimum pointing at the 5. If there is no "minimum", two
      // null pointers are swapped and nothing changes.
      if (exclusive_min_flag) std::swap(s.minimum, s.exclusive_minimum);
      if (exclusive_max_flag) std::swap(s.maximum, s.exclusive_maximum);
    }
    // Puts the properties in order of name and gives up document order. std::sort promises nothing
    // about the order of equal names.
    std::sort(s.properties.begin(), s.properties.end(),
              [](const NamedSchema& a, const NamedSchema& b) {
                return a.name < b.name;
              });
    return {};
  }

  // --- references ---------------------------------------------------------

  Result<Target> Resolve(const std::string& uri) {
    auto [base, fragment] = SplitFragment(uri);
    auto it = resources_by_uri_.find(std::string(base));
    Resource* r = nullptr;
    if (it != resources_by_uri_.end()) {
      r = it->second;
    } else if (const Value* meta = FindMetaSchema(base)) {
      // Draft-04 spells the identifier "id", later drafts "$id". Its fragment is cut off so that
      // the resource is registered under a plain URI.
      const Value* id = meta->Find("$id");
      if (id == nullptr) id = meta->Find("id");
      std::string meta_uri(SplitFragment(id ? id->text() : base).first);
      Draft draft = Draft::k2020;
      if (const Value* s = meta->Find("$schema");
          s && s->kind() == Kind::kString) {
        draft = DraftFromUri(s->text()).value_or(Draft::k2020);
      }
      // Registration runs a scan, which can add resource roots and dynamic anchors to the queues
      // that ResolvePending is working through.
      auto registered = RegisterDocument(*meta, meta_uri, draft);
      if (!registered) return std::unexpected(registered.error());
      r = *registered;
      if (meta_uri != base) resources_by_uri_[std::string(base)] = r;
    } else {
      return Fail(fmt::format(
          "cannot resolve \"{}\": only this document and the standard "
          "meta-schemas are available",
          uri));
    }
    auto tokens = PointerTokens(fragment);
    // A fragment that is not a JSON Pointer is taken as an anchor name.
    if (!tokens) {
      auto a = anchors_.find(r->uri + "#" + std::string(fragment));
      if (a == anchors_.end()) {
        return Fail(fmt::format("cannot resolve \"{}\": no such anchor", uri));
      }
      return Target{a->second, nodes_.at(a->second)};
    }
    const Value* node = r->root;
    // Starts with the resource root's own entry. If there are no tokens, the root itself is the
    // target.
    NodeInfo info = nodes_.at(node);
    for (const std::string& token : *tokens) {
      const Value* next = nullptr;
      if (node->kind() == Kind::kObject) {
        next = node->Find(token);
      } else if (node->kind() == Kind::kArray) {
        if (auto i = ArrayIndex(token)) next = node->Item(*i);
      }
      if (next == nullptr) {
        return Fail(
            fmt::format("cannot resolve \"{}\": no such location", uri));
      }
      node = next;
      // An indexed node brings its own resource, so crossing an embedded "$id" changes the base
      // URI and draft. Otherwise the last resource is kept and just the place grows. For
      // "/definitions/a", the "definitions" object is not indexed but "a" is.
      if (auto n = nodes_.find(node); n != nodes_.end()) {
        info = n->second;
      } else {
        info.place = Child(info.place, token);
      }
    }
    return Target{node, info};
  }

  // The call's context error once it is cancelled or past its deadline.
  // Looked at before each pattern is compiled: a schema may hold any number
  // of them, which would otherwise keep a thread beyond the call's deadline.
  Status CallIsDone() const { return ctx_->Err(); }

  // Follows references breadth-first until every target is compiled.
  Status ResolvePending() {
    // These count finished entries instead of removing them, because both lists can grow while the
    // loop runs.
    size_t roots_done = 0, anchors_done = 0;
    for (;;) {
      // Checked in every round, so a long chain of references stops once the call is cancelled or
      // its deadline has passed.
      if (Status st = ctx_->Err(); !st) return st;
      // References come first, the newest one first. Resource roots and dynamic anchors wait until
      // none is queued, and whatever references they add send the loop back here.
      if (!pending_.empty()) {
        // Moved out before the work starts, because compiling the target can append to pending_
        // and move its elements.
        PendingRef p = std::move(pending_.back());
        pending_.pop_back();
        auto target = Resolve(p.uri);
        if (!target) return std::unexpected(target.error());
        auto schema = CompileNode(*target->node, target->info);
        if (!schema) return std::unexpected(schema.error());
        switch (p.kind) {
          case RefKind::kRef:
            p.from->ref = *schema;
            break;
          case RefKind::kRecursive:
            p.from->recursive_ref = *schema;
            break;
          case RefKind::kDynamic: {
            p.from->dynamic_ref = *schema;
            auto fragment = SplitFragment(p.uri).second;
            const Value* anchor = target->node->Find("$dynamicAnchor");
            // The dynamic name is set when the fragment is an anchor name and the target declares
            // it with "$dynamicAnchor". For a JSON Pointer or a plain "$anchor" it stays unset,
            // and dynamic_ref alone holds the target.
            if (!PointerTokens(fragment) && anchor &&
                anchor->kind() == Kind::kString && anchor->text() == fragment) {
              p.from->dynamic_anchor = std::string(fragment);
            }
            break;
          }
        }
      } else if (roots_done < resource_roots_.size()) {
        Resource* r = resource_roots_[roots_done++];
        // Covers resources that no reference names, so an invalid embedded schema fails the
        // compilation even if it is unused.
        auto schema = CompileNode(*r->root, nodes_.at(r->root));
        if (!schema) return std::unexpected(schema.error());
        r->root_schema = *schema;
      } else if (anchors_done < dynamic_anchor_nodes_.size()) {
        auto [r, node] = dynamic_anchor_nodes_[anchors_done++];
        auto schema = CompileNode(*node, nodes_.at(node));
        if (!schema) return std::unexpected(schema.error());
        std::string_view name = node->Find("$dynamicAnchor")->text();
        // AddAnchor refuses one name on two nodes of a resource, so a match by name identifies the
        // right slot.
        for (NamedSchema& a : r->dynamic_anchors) {
          if (a.name == name) a.schema = *schema;
        }
      } else {
        // Reached when all three sources of work are exhausted, at which point every recorded link
        // has been filled.
        return {};
      }
    }
  }

  Draft default_draft_;
  const CallContext* ctx_ = nullptr;  // set by Compile
  const Value* root_ = nullptr;       // set by AddResource
  // Filled from the first registration on and given away at the end of Compile.
  std::unique_ptr<CompiledSchema> out_ = std::make_unique<CompiledSchema>();
  // Names the schema in the message of a failed meta-schema check.
  std::string name_;
  std::string unknown_schema_;
  // Maps URIs without a fragment to resources owned by out_. Two keys may lead to the same
  // resource.
  std::unordered_map<std::string, Resource*> resources_by_uri_;
  std::unordered_map<std::string, const Value*> anchors_;
  std::deque<Place> places_;  // owns every NodeInfo::place
  // Filled by Scan. Values that are not schemas, or that lie below unknown members, have no entry.
  std::unordered_map<const Value*, NodeInfo> nodes_;
  // May also hold nodes missing from nodes_, as a pointer can lead to a schema that was never
  // scanned.
  std::unordered_map<const Value*, Schema*> compiled_;
  std::vector<PendingRef> pending_;
  std::vector<Resource*> resource_roots_;
  std::vector<std::pair<Resource*, const Value*>> dynamic_anchor_nodes_;

 public:
  // The compiled meta-schema of `draft`, built once per process.
  static const CompiledSchema* CompiledMetaSchema(Draft draft);
};

// A null result means the draft's meta-schema could not be found or compiled, which
// CheckMetaSchema reports as an error.
const CompiledSchema* SchemaCompiler::Impl::CompiledMetaSchema(Draft draft) {
  auto build = [](Draft d) -> const CompiledSchema* {
    std::string_view uri = MetaSchemaUri(d);
    const Value* doc = FindMetaSchema(uri);
    if (doc == nullptr) return nullptr;
    SchemaCompiler compiler;
    if (!compiler.AddResource(uri, *doc)) return nullptr;
    // The check has to be off: it would call CompiledMetaSchema again while its static array is
    // still being initialized.
    auto compiled =
        compiler.Compile(CallContext(), /*check_meta_schema=*/false);
    // Ownership is given up on purpose, so the compiled meta-schema lives until the process ends.
    return compiled ? compiled->release() : nullptr;
  };
  // The first call builds all five drafts, and the language guarantees that concurrent first calls
  // wait for it.
  static const CompiledSchema* const metas[] = {
      build(Draft::k4), build(Draft::k6), build(Draft::k7), build(Draft::k2019),
      build(Draft::k2020)};
  // The enumerator is the index, so the array must list the drafts in the order of the enum,
  // starting at zero.
  return metas[static_cast<size_t>(draft)];
}

SchemaCompiler::SchemaCompiler(Draft default_draft)
    : impl_(std::make_unique<Impl>(default_draft)) {}
// Defined here, where Impl is complete, because destroying the unique_ptr needs the full type.
SchemaCompiler::~SchemaCompiler() = default;

Status SchemaCompiler::AddResource(std::string_view name, const Value& root) {
  return impl_->AddResource(name, root);
}

Result<std::unique_ptr<const CompiledSchema>> SchemaCompiler::Compile(
    const CallContext& ctx, bool check_meta_schema) {
  // Relies on an earlier successful AddResource, since the root pointer set there is dereferenced
  // without a check.
  return impl_->Compile(ctx, check_meta_schema);
}

}  // namespace cryptoengine::json
