#include "json/schema_validator.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "json/schema_number.h"

namespace cryptoengine::json {
namespace {

using Errors = std::vector<ValidationNode>;

// Which members (of an object) or items (of an array) some schema applied
// to the current value has evaluated; read by unevaluatedProperties and
// unevaluatedItems.
struct Evaluated {
  std::vector<bool> marks;

  void Merge(const Evaluated& other) {
    for (size_t i = 0; i < marks.size(); ++i) {
      if (other.marks[i]) marks[i] = true;
    }
  }
};

size_t ChildCount(const Value& v) {
  if (v.kind == Kind::kObject) return v.members.size();
  if (v.kind == Kind::kArray) return v.items.size();
  return 0;
}

std::string_view TypeName(const Value& v) {
  switch (v.kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBoolean:
      return "boolean";
    case Kind::kNumber:
      return IsIntegral(v) ? "integer" : "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      break;
  }
  return "object";
}

uint8_t TypeBits(const Value& v) {
  switch (v.kind) {
    case Kind::kNull:
      return kTypeNull;
    case Kind::kBoolean:
      return kTypeBoolean;
    case Kind::kNumber:
      return IsIntegral(v) ? kTypeNumber | kTypeInteger : kTypeNumber;
    case Kind::kString:
      return kTypeString;
    case Kind::kArray:
      return kTypeArray;
    case Kind::kObject:
      break;
  }
  return kTypeObject;
}

std::string TypeList(uint8_t types) {
  static constexpr std::pair<uint8_t, std::string_view> kNames[] = {
      {kTypeNull, "null"},      {kTypeBoolean, "boolean"},
      {kTypeObject, "object"},  {kTypeArray, "array"},
      {kTypeNumber, "number"},  {kTypeString, "string"},
      {kTypeInteger, "integer"}};
  std::string out;
  for (auto [bit, name] : kNames) {
    if (types & bit) {
      if (!out.empty()) out += " or ";
      out += name;
    }
  }
  return out.empty() ? "no type at all" : out;
}

size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string QuotedList(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::string_view n : names) {
    if (!out.empty()) out += ", ";
    out += '"';
    out += n;
    out += '"';
  }
  return out;
}

// Deep equality with numbers compared by value; recursion is bounded by the
// parser's nesting limit.
bool Equal(const Value& a, const Value& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Kind::kNull:
      return true;
    case Kind::kBoolean:
      return a.boolean == b.boolean;
    case Kind::kNumber:
      return CompareNumbers(a, b) == 0;
    case Kind::kString:
      return a.text == b.text;
    case Kind::kArray:
      if (a.items.size() != b.items.size()) return false;
      for (size_t i = 0; i < a.items.size(); ++i) {
        if (!Equal(a.items[i], b.items[i])) return false;
      }
      return true;
    case Kind::kObject:
      break;
  }
  if (a.members.size() != b.members.size()) return false;
  if (a.members.size() <= 8) {
    for (const Member& m : a.members) {
      const Value* other = b.Find(m.key);
      if (other == nullptr || !Equal(m.value, *other)) return false;
    }
    return true;
  }
  auto sorted = [](const Value& v) {
    std::vector<const Member*> out;
    for (const Member& m : v.members) out.push_back(&m);
    std::sort(out.begin(), out.end(),
              [](const Member* x, const Member* y) { return x->key < y->key; });
    return out;
  };
  auto x = sorted(a), y = sorted(b);
  for (size_t i = 0; i < x.size(); ++i) {
    if (x[i]->key != y[i]->key || !Equal(x[i]->value, y[i]->value)) {
      return false;
    }
  }
  return true;
}

// A hash consistent with Equal (numbers by value, members in any order).
size_t Hash(const Value& v) {
  std::hash<std::string_view> h;
  switch (v.kind) {
    case Kind::kNull:
      return 1;
    case Kind::kBoolean:
      return v.boolean ? 2 : 3;
    case Kind::kNumber: {
      Decimal d = ToDecimal(v.text);
      return h(d.digits) ^ (std::hash<int64_t>()(d.exponent) * 31) ^ d.negative;
    }
    case Kind::kString:
      return h(v.text) * 7;
    case Kind::kArray: {
      size_t out = 11;
      for (const Value& e : v.items) out = out * 1000003 ^ Hash(e);
      return out;
    }
    case Kind::kObject:
      break;
  }
  size_t out = 13;
  for (const Member& m : v.members) out += h(m.key) * 31 + Hash(m.value);
  return out;
}

// The indices of two equal items, or nullopt.
std::optional<std::pair<size_t, size_t>> FindDuplicate(
    const std::vector<Value>& items) {
  if (items.size() <= 16) {
    for (size_t i = 0; i < items.size(); ++i) {
      for (size_t j = i + 1; j < items.size(); ++j) {
        if (Equal(items[i], items[j])) return std::pair(i, j);
      }
    }
    return std::nullopt;
  }
  std::unordered_multimap<size_t, size_t> seen;
  for (size_t j = 0; j < items.size(); ++j) {
    size_t key = Hash(items[j]);
    auto [first, last] = seen.equal_range(key);
    for (auto it = first; it != last; ++it) {
      if (Equal(items[it->second], items[j])) return std::pair(it->second, j);
    }
    seen.emplace(key, j);
  }
  return std::nullopt;
}

class Evaluator {
 public:
  bool aborted() const { return aborted_; }
  const std::string& abort_message() const { return abort_message_; }

  // Applies `s` to `v`. Marks what it evaluated in `ev` (when not null and
  // valid) and appends failures to `out` (when not null; with a null `out`
  // it stops at the first failure).
  bool Eval(const Schema& s, const Value& v, Evaluated* ev, Errors* out) {
    if (aborted_) return false;
    if (++steps_ > kMaxEvaluationSteps) {
      return Abort(fmt::format("validation stopped after {} steps",
                               kMaxEvaluationSteps));
    }
    if (s.is_boolean) {
      if (!s.boolean && out) {
        out->push_back(Node(s.location, "no value is allowed here"));
      }
      return s.boolean;
    }
    if (depth_ >= kMaxEvaluationDepth) {
      return Abort(
          fmt::format("validation stopped: schemas nest deeper than {} levels",
                      kMaxEvaluationDepth));
    }
    ++depth_;
    bool entered = scope_.empty() || scope_.back() != s.resource;
    if (entered) scope_.push_back(s.resource);
    bool valid = EvalObjectSchema(s, v, ev, out);
    if (entered) scope_.pop_back();
    --depth_;
    return valid;
  }

  std::vector<std::string> Location() const {
    std::vector<std::string> out;
    out.reserve(path_.size());
    for (const Segment& seg : path_) {
      out.push_back(seg.is_index ? std::to_string(seg.index)
                                 : std::string(seg.key));
    }
    return out;
  }

 private:
  struct Segment {
    std::string_view key;
    size_t index = 0;
    bool is_index = false;
  };

  // Keeps a child segment on the instance path for its lifetime.
  class PathScope {
   public:
    PathScope(Evaluator* e, std::string_view key) : e_(e) {
      e_->path_.push_back({key, 0, false});
    }
    PathScope(Evaluator* e, size_t index) : e_(e) {
      e_->path_.push_back({{}, index, true});
    }
    ~PathScope() { e_->path_.pop_back(); }

   private:
    Evaluator* e_;
  };

  bool Abort(std::string message) {
    if (!aborted_) {
      aborted_ = true;
      abort_message_ = std::move(message);
    }
    return false;
  }

  ValidationNode Node(std::string keyword_location, std::string message,
                      Errors causes = {}) const {
    return ValidationNode{Location(), std::move(keyword_location),
                          std::move(message), std::move(causes)};
  }

  static std::string KeywordAt(const Schema& s, std::string_view keyword) {
    std::string out = s.location;
    out += '/';
    out += keyword;
    return out;
  }

  // Applies a subschema in place and, on failure, adds one node for
  // `keyword` whose causes are the subschema's failures; `message()` gives
  // its text.
  template <typename MessageFn>
  bool Apply(const Schema& s, std::string_view keyword, const Schema& sub,
             const Value& v, Evaluated* ev, Errors* out, MessageFn message) {
    Errors causes;
    bool ok = Eval(sub, v, ev, out ? &causes : nullptr);
    if (!ok && out) {
      out->push_back(Node(KeywordAt(s, keyword), message(), std::move(causes)));
    }
    return ok;
  }

  bool FollowRef(const Schema& s, std::string_view keyword,
                 const Schema& target, const Value& v, Evaluated* ev,
                 Errors* out) {
    for (size_t i = refs_.size(); i-- > 0 && refs_[i].second == &v;) {
      if (refs_[i].first == &target) {
        if (out) {
          out->push_back(Node(KeywordAt(s, keyword),
                              fmt::format("{} loops back to a schema already "
                                          "applied to this value",
                                          keyword)));
        }
        return false;
      }
    }
    refs_.emplace_back(&target, &v);
    bool ok = Apply(s, keyword, target, v, ev, out, [&] {
      const Value* text = s.node->Find(keyword);
      return fmt::format("value does not match {} \"{}\"", keyword,
                         text && text->kind == Kind::kString
                             ? std::string_view(text->text)
                             : std::string_view());
    });
    refs_.pop_back();
    return ok;
  }

  const Schema* DynamicTarget(const Schema& s) const {
    if (s.dynamic_anchor.empty()) return s.dynamic_ref;
    for (const Resource* r : scope_) {
      for (const NamedSchema& a : r->dynamic_anchors) {
        if (a.name == s.dynamic_anchor && a.schema) return a.schema;
      }
    }
    return s.dynamic_ref;
  }

  const Schema* RecursiveTarget(const Schema& s) const {
    const Schema* target = s.recursive_ref;
    const Resource* r = target->resource;
    if (!r->recursive_anchor || r->root_schema != target) return target;
    for (const Resource* outer : scope_) {
      if (outer->recursive_anchor && outer->root_schema) {
        return outer->root_schema;
      }
    }
    return target;
  }

  [[gnu::noinline]] bool EvalObjectSchema(const Schema& s, const Value& v,
                                          Evaluated* ev, Errors* out) {
    bool valid = true;
    // Returns true when evaluation may stop (nobody wants more failures).
    auto fail = [&] {
      valid = false;
      return out == nullptr;
    };
    size_t n = ChildCount(v);
    bool tracks = (s.unevaluated_properties && v.kind == Kind::kObject) ||
                  (s.unevaluated_items && v.kind == Kind::kArray);
    Evaluated local;
    if (tracks) local.marks.assign(n, false);
    Evaluated* here = tracks ? &local : (n > 0 ? ev : nullptr);

    if (s.ref && !FollowRef(s, "$ref", *s.ref, v, here, out) && fail()) {
      return false;
    }
    if (s.ref_only) return valid;
    if (s.dynamic_ref &&
        !FollowRef(s, "$dynamicRef", *DynamicTarget(s), v, here, out) &&
        fail()) {
      return false;
    }
    if (s.recursive_ref &&
        !FollowRef(s, "$recursiveRef", *RecursiveTarget(s), v, here, out) &&
        fail()) {
      return false;
    }
    if (s.types && !(s.types & TypeBits(v))) {
      if (out) {
        out->push_back(Node(KeywordAt(s, "type"),
                            fmt::format("expected {}, got {}",
                                        TypeList(s.types), TypeName(v))));
      }
      if (fail()) return false;
    }
    if (s.enum_values) {
      bool found =
          std::any_of(s.enum_values->items.begin(), s.enum_values->items.end(),
                      [&](const Value& e) { return Equal(e, v); });
      if (!found) {
        if (out) {
          out->push_back(Node(KeywordAt(s, "enum"),
                              "value is not one of the allowed values"));
        }
        if (fail()) return false;
      }
    }
    if (s.const_value && !Equal(*s.const_value, v)) {
      if (out) {
        out->push_back(
            Node(KeywordAt(s, "const"), "value is not the required constant"));
      }
      if (fail()) return false;
    }
    bool ok = true;
    switch (v.kind) {
      case Kind::kNumber:
        ok = EvalNumber(s, v, out);
        break;
      case Kind::kString:
        ok = EvalString(s, v, out);
        break;
      case Kind::kArray:
        ok = EvalArray(s, v, here, out);
        break;
      case Kind::kObject:
        ok = EvalObject(s, v, here, out);
        break;
      default:
        break;
    }
    if (!ok && fail()) return false;
    if (!EvalCombinators(s, v, here, out) && fail()) return false;
    if (tracks && !EvalUnevaluated(s, v, local, out) && fail()) return false;
    if (valid && tracks && ev) ev->Merge(local);
    return valid;
  }

  [[gnu::noinline]] bool EvalNumber(const Schema& s, const Value& v,
                                    Errors* out) {
    bool valid = true;
    auto check = [&](const Value* limit, std::string_view keyword, bool bad,
                     std::string_view relation) {
      if (!limit || !bad) return true;
      valid = false;
      if (out) {
        out->push_back(
            Node(KeywordAt(s, keyword),
                 fmt::format("{} is {} {}", v.text, relation, limit->text)));
      }
      return out != nullptr;
    };
    if (!check(s.minimum, "minimum",
               s.minimum && CompareNumbers(v, *s.minimum) < 0,
               "less than the minimum")) {
      return false;
    }
    if (!check(s.maximum, "maximum",
               s.maximum && CompareNumbers(v, *s.maximum) > 0,
               "greater than the maximum")) {
      return false;
    }
    bool draft4 = s.draft == Draft::k4;
    if (!check(
            s.exclusive_minimum, draft4 ? "minimum" : "exclusiveMinimum",
            s.exclusive_minimum && CompareNumbers(v, *s.exclusive_minimum) <= 0,
            "not greater than the exclusive minimum")) {
      return false;
    }
    if (!check(
            s.exclusive_maximum, draft4 ? "maximum" : "exclusiveMaximum",
            s.exclusive_maximum && CompareNumbers(v, *s.exclusive_maximum) >= 0,
            "not less than the exclusive maximum")) {
      return false;
    }
    check(s.multiple_of, "multipleOf",
          s.multiple_of && !IsMultipleOf(v, *s.multiple_of),
          "not a multiple of");
    return valid;
  }

  [[gnu::noinline]] bool EvalString(const Schema& s, const Value& v,
                                    Errors* out) {
    bool valid = true;
    if (s.min_length || s.max_length) {
      size_t length = CodePoints(v.text);
      if (s.min_length && length < *s.min_length) {
        valid = false;
        if (!out) return false;
        out->push_back(
            Node(KeywordAt(s, "minLength"),
                 fmt::format("string has {} characters, fewer than {}", length,
                             *s.min_length)));
      }
      if (s.max_length && length > *s.max_length) {
        valid = false;
        if (!out) return false;
        out->push_back(
            Node(KeywordAt(s, "maxLength"),
                 fmt::format("string has {} characters, more than {}", length,
                             *s.max_length)));
      }
    }
    if (s.pattern && !RE2::PartialMatch(v.text, *s.pattern)) {
      valid = false;
      if (out) {
        const Value* p = s.node->Find("pattern");
        out->push_back(
            Node(KeywordAt(s, "pattern"),
                 fmt::format("string does not match the pattern \"{}\"",
                             p ? std::string_view(p->text) : "")));
      }
    }
    return valid;
  }

  [[gnu::noinline]] bool EvalArray(const Schema& s, const Value& v,
                                   Evaluated* ev, Errors* out) {
    bool valid = true;
    auto fail = [&] {
      valid = false;
      return out == nullptr;
    };
    const std::vector<Value>& items = v.items;
    if (s.min_items && items.size() < *s.min_items) {
      if (out) {
        out->push_back(Node(KeywordAt(s, "minItems"),
                            fmt::format("array has {} items, fewer than {}",
                                        items.size(), *s.min_items)));
      }
      if (fail()) return false;
    }
    if (s.max_items && items.size() > *s.max_items) {
      if (out) {
        out->push_back(Node(KeywordAt(s, "maxItems"),
                            fmt::format("array has {} items, more than {}",
                                        items.size(), *s.max_items)));
      }
      if (fail()) return false;
    }
    if (s.unique_items) {
      if (auto dup = FindDuplicate(items)) {
        if (out) {
          out->push_back(Node(KeywordAt(s, "uniqueItems"),
                              fmt::format("items {} and {} are equal",
                                          dup->first, dup->second)));
        }
        if (fail()) return false;
      }
    }
    size_t prefix = std::min(items.size(), s.prefix_items.size());
    for (size_t i = 0; i < prefix; ++i) {
      PathScope p(this, i);
      if (!Eval(*s.prefix_items[i], items[i], nullptr, out) && fail()) {
        return false;
      }
      if (ev) ev->marks[i] = true;
    }
    if (s.items) {
      for (size_t i = prefix; i < items.size(); ++i) {
        PathScope p(this, i);
        if (!Eval(*s.items, items[i], nullptr, out) && fail()) return false;
        if (ev) ev->marks[i] = true;
      }
    }
    if (s.contains) {
      uint64_t matches = 0;
      for (size_t i = 0; i < items.size(); ++i) {
        PathScope p(this, i);
        if (Eval(*s.contains, items[i], nullptr, nullptr)) {
          ++matches;
          if (ev && s.draft == Draft::k2020) ev->marks[i] = true;
        }
      }
      if (aborted_) return false;
      uint64_t min = s.min_contains.value_or(1);
      if (matches < min) {
        if (out) {
          out->push_back(Node(
              KeywordAt(s, s.min_contains ? "minContains" : "contains"),
              fmt::format("array has {} items matching \"contains\", fewer "
                          "than {}",
                          matches, min)));
        }
        if (fail()) return false;
      }
      if (s.max_contains && matches > *s.max_contains) {
        if (out) {
          out->push_back(
              Node(KeywordAt(s, "maxContains"),
                   fmt::format("array has {} items matching \"contains\", more "
                               "than {}",
                               matches, *s.max_contains)));
        }
        if (fail()) return false;
      }
    }
    return valid;
  }

  const Schema* FindProperty(const Schema& s, std::string_view key) const {
    auto it = std::lower_bound(
        s.properties.begin(), s.properties.end(), key,
        [](const NamedSchema& p, std::string_view k) { return p.name < k; });
    return it != s.properties.end() && it->name == key ? it->schema : nullptr;
  }

  [[gnu::noinline]] bool EvalObject(const Schema& s, const Value& v,
                                    Evaluated* ev, Errors* out) {
    bool valid = true;
    auto fail = [&] {
      valid = false;
      return out == nullptr;
    };
    const std::vector<Member>& members = v.members;
    if (s.min_properties && members.size() < *s.min_properties) {
      if (out) {
        out->push_back(
            Node(KeywordAt(s, "minProperties"),
                 fmt::format("object has {} properties, fewer than {}",
                             members.size(), *s.min_properties)));
      }
      if (fail()) return false;
    }
    if (s.max_properties && members.size() > *s.max_properties) {
      if (out) {
        out->push_back(
            Node(KeywordAt(s, "maxProperties"),
                 fmt::format("object has {} properties, more than {}",
                             members.size(), *s.max_properties)));
      }
      if (fail()) return false;
    }
    if (!s.required.empty()) {
      std::vector<std::string_view> missing;
      for (const std::string& name : s.required) {
        if (v.Find(name) == nullptr) missing.push_back(name);
      }
      if (!missing.empty()) {
        if (out) {
          out->push_back(Node(KeywordAt(s, "required"),
                              fmt::format("missing required properties: {}",
                                          QuotedList(missing))));
        }
        if (fail()) return false;
      }
    }
    for (const DependentRequired& dep : s.dependent_required) {
      if (v.Find(dep.name) == nullptr) continue;
      std::vector<std::string_view> missing;
      for (const std::string& name : dep.required) {
        if (v.Find(name) == nullptr) missing.push_back(name);
      }
      if (!missing.empty()) {
        if (out) {
          std::string_view keyword =
              s.draft <= Draft::k7 ? "dependencies" : "dependentRequired";
          out->push_back(Node(
              KeywordAt(s, keyword),
              fmt::format("properties {} are required when \"{}\" is present",
                          QuotedList(missing), dep.name)));
        }
        if (fail()) return false;
      }
    }
    bool per_member = !s.properties.empty() || !s.pattern_properties.empty() ||
                      s.additional_properties;
    if (per_member) {
      std::vector<std::string_view> refused;
      bool refuse_all = s.additional_properties &&
                        s.additional_properties->is_boolean &&
                        !s.additional_properties->boolean;
      for (size_t i = 0; i < members.size(); ++i) {
        const Member& m = members[i];
        PathScope p(this, std::string_view(m.key));
        bool matched = false;
        if (const Schema* prop = FindProperty(s, m.key)) {
          matched = true;
          if (!Eval(*prop, m.value, nullptr, out) && fail()) return false;
        }
        for (const PatternSchema& pp : s.pattern_properties) {
          if (!RE2::PartialMatch(m.key, *pp.regex)) continue;
          matched = true;
          if (!Eval(*pp.schema, m.value, nullptr, out) && fail()) return false;
        }
        if (!matched && s.additional_properties) {
          if (refuse_all) {
            refused.push_back(m.key);
            if (fail()) return false;
          } else if (!Eval(*s.additional_properties, m.value, nullptr, out) &&
                     fail()) {
            return false;
          }
          matched = true;
        }
        if (matched && ev) ev->marks[i] = true;
      }
      if (!refused.empty() && out) {
        out->push_back(
            Node(KeywordAt(s, "additionalProperties"),
                 fmt::format("additional properties are not allowed: {}",
                             QuotedList(refused))));
      }
    }
    if (s.property_names) {
      for (const Member& m : members) {
        Value name;
        name.kind = Kind::kString;
        name.text = m.key;
        PathScope p(this, std::string_view(m.key));
        if (!Apply(s, "propertyNames", *s.property_names, name, nullptr, out,
                   [&] {
                     return fmt::format("property name \"{}\" is not allowed",
                                        m.key);
                   }) &&
            fail()) {
          return false;
        }
      }
    }
    for (const NamedSchema& dep : s.dependent_schemas) {
      if (v.Find(dep.name) == nullptr) continue;
      std::string_view keyword =
          s.draft <= Draft::k7 ? "dependencies" : "dependentSchemas";
      if (!Apply(s, keyword, *dep.schema, v, ev, out,
                 [&] {
                   return fmt::format(
                       "object with \"{}\" does not match its dependent schema",
                       dep.name);
                 }) &&
          fail()) {
        return false;
      }
    }
    return valid;
  }

  // Applies each branch; returns the number that passed and marks what the
  // passing ones evaluated.
  size_t CountPassing(const std::vector<const Schema*>& branches,
                      const Value& v, Evaluated* ev, size_t stop_at,
                      std::vector<size_t>* passing) {
    size_t count = 0;
    for (size_t i = 0; i < branches.size() && count < stop_at; ++i) {
      Evaluated tmp;
      if (ev) tmp.marks.assign(ev->marks.size(), false);
      if (Eval(*branches[i], v, ev ? &tmp : nullptr, nullptr)) {
        ++count;
        if (passing) passing->push_back(i);
        if (ev) ev->Merge(tmp);
      }
    }
    return count;
  }

  Errors BranchFailures(const std::vector<const Schema*>& branches,
                        const Value& v) {
    Errors causes;
    for (const Schema* b : branches) Eval(*b, v, nullptr, &causes);
    return causes;
  }

  [[gnu::noinline]] bool EvalCombinators(const Schema& s, const Value& v,
                                         Evaluated* ev, Errors* out) {
    bool valid = true;
    auto fail = [&] {
      valid = false;
      return out == nullptr;
    };
    if (!s.all_of.empty()) {
      Errors causes;
      bool ok = true;
      for (const Schema* b : s.all_of) {
        if (!Eval(*b, v, ev, out ? &causes : nullptr)) {
          ok = false;
          if (!out) break;
        }
      }
      if (!ok) {
        if (out) {
          out->push_back(Node(KeywordAt(s, "allOf"),
                              "value does not match all schemas of \"allOf\"",
                              std::move(causes)));
        }
        if (fail()) return false;
      }
    }
    if (!s.any_of.empty()) {
      // Every branch runs when annotations are collected; otherwise the
      // first match settles it.
      size_t stop_at = ev ? s.any_of.size() : 1;
      if (CountPassing(s.any_of, v, ev, stop_at, nullptr) == 0) {
        if (out && !aborted_) {
          out->push_back(Node(KeywordAt(s, "anyOf"),
                              "value matches none of the schemas of \"anyOf\"",
                              BranchFailures(s.any_of, v)));
        }
        if (fail()) return false;
      }
    }
    if (!s.one_of.empty()) {
      std::vector<size_t> passing;
      Evaluated tmp;
      if (ev) tmp.marks.assign(ev->marks.size(), false);
      size_t count = CountPassing(s.one_of, v, ev ? &tmp : nullptr,
                                  ev ? s.one_of.size() : 2, &passing);
      if (count == 1) {
        if (ev) ev->Merge(tmp);
      } else {
        if (out && !aborted_) {
          if (count == 0) {
            out->push_back(
                Node(KeywordAt(s, "oneOf"),
                     "value matches none of the schemas of \"oneOf\"",
                     BranchFailures(s.one_of, v)));
          } else {
            out->push_back(Node(
                KeywordAt(s, "oneOf"),
                fmt::format("value matches schemas {} and {} of \"oneOf\", "
                            "but must match exactly one",
                            passing[0], passing[1])));
          }
        }
        if (fail()) return false;
      }
    }
    if (s.not_schema && Eval(*s.not_schema, v, nullptr, nullptr)) {
      if (out) {
        out->push_back(Node(KeywordAt(s, "not"),
                            "value must not match the schema of \"not\""));
      }
      if (fail()) return false;
    }
    if (s.if_schema && (s.then_schema || s.else_schema || ev)) {
      Evaluated tmp;
      if (ev) tmp.marks.assign(ev->marks.size(), false);
      bool cond = Eval(*s.if_schema, v, ev ? &tmp : nullptr, nullptr);
      if (cond && ev) ev->Merge(tmp);
      const Schema* branch = cond ? s.then_schema : s.else_schema;
      std::string_view keyword = cond ? "then" : "else";
      if (branch &&
          !Apply(s, keyword, *branch, v, ev, out,
                 [&] {
                   return fmt::format("value does not match the \"{}\" schema",
                                      keyword);
                 }) &&
          fail()) {
        return false;
      }
    }
    return valid;
  }

  [[gnu::noinline]] bool EvalUnevaluated(const Schema& s, const Value& v,
                                         Evaluated& local, Errors* out) {
    bool valid = true;
    const Schema* rest = v.kind == Kind::kObject ? s.unevaluated_properties
                                                 : s.unevaluated_items;
    std::string_view keyword =
        v.kind == Kind::kObject ? "unevaluatedProperties" : "unevaluatedItems";
    bool refuse_all = rest->is_boolean && !rest->boolean;
    std::vector<std::string> refused;
    for (size_t i = 0; i < local.marks.size(); ++i) {
      if (local.marks[i]) continue;
      if (refuse_all) {
        valid = false;
        if (!out) return false;
        refused.push_back(v.kind == Kind::kObject ? v.members[i].key
                                                  : std::to_string(i));
        continue;
      }
      bool ok;
      if (v.kind == Kind::kObject) {
        PathScope p(this, std::string_view(v.members[i].key));
        ok = Eval(*rest, v.members[i].value, nullptr, out);
      } else {
        PathScope p(this, i);
        ok = Eval(*rest, v.items[i], nullptr, out);
      }
      if (!ok) {
        valid = false;
        if (!out) return false;
      }
    }
    if (!refused.empty()) {
      std::vector<std::string_view> names(refused.begin(), refused.end());
      out->push_back(
          Node(KeywordAt(s, keyword),
               fmt::format("{} {} not allowed",
                           v.kind == Kind::kObject ? "unevaluated properties"
                                                   : "unevaluated items",
                           QuotedList(names))));
    }
    if (valid) local.marks.assign(local.marks.size(), true);
    return valid;
  }

  std::vector<Segment> path_;
  std::vector<const Resource*> scope_;
  std::vector<std::pair<const Schema*, const Value*>> refs_;
  size_t depth_ = 0;
  uint64_t steps_ = 0;
  bool aborted_ = false;
  std::string abort_message_;
};

}  // namespace

std::optional<ValidationNode> Validate(const CompiledSchema& schema,
                                       const Value& instance) {
  Evaluator e;
  if (e.Eval(schema.root(), instance, nullptr, nullptr)) return std::nullopt;
  ValidationNode root{{}, "", "value does not match the schema", {}};
  if (e.aborted()) {
    root.causes.push_back({{}, "", e.abort_message(), {}});
    return root;
  }
  // Second pass for the failures only: the first stops at the first one.
  Evaluator detail;
  detail.Eval(schema.root(), instance, nullptr, &root.causes);
  if (detail.aborted()) {
    root.causes.push_back({{}, "", detail.abort_message(), {}});
  }
  return root;
}

std::string InstancePath(const std::vector<std::string>& location) {
  if (location.empty()) return "$";
  std::string out;
  for (const std::string& segment : location) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Describe(const ValidationNode& node) {
  constexpr size_t kShown = 5;
  std::string out = node.message;
  size_t leaves = 0;
  std::vector<const ValidationNode*> stack;
  for (auto it = node.causes.rbegin(); it != node.causes.rend(); ++it) {
    stack.push_back(&*it);
  }
  while (!stack.empty()) {
    const ValidationNode* n = stack.back();
    stack.pop_back();
    if (!n->causes.empty()) {
      for (auto it = n->causes.rbegin(); it != n->causes.rend(); ++it) {
        stack.push_back(&*it);
      }
      continue;
    }
    if (leaves < kShown) {
      out += leaves == 0 ? ": " : "; ";
      out += "at ";
      out += InstancePath(n->instance_location);
      out += ": ";
      out += n->message;
    }
    ++leaves;
  }
  if (leaves > kShown) out += fmt::format("; and {} more", leaves - kShown);
  return out;
}

}  // namespace cryptoengine::json
