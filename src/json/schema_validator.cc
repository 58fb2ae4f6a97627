/*
 * Checks a JSON value against a compiled schema and explains why it fails. Validate first runs an
 * Evaluator without a failure list, which stops at the first mismatch; if that fails, a second
 * Evaluator gathers the failures into a tree. Eval recurses through schema and value together and
 * passes down an optional Evaluated, for marks on the current value's children, and an optional
 * Failures. Work is charged to a step budget. Once the budget is spent or the context is done the
 * evaluator is aborted, and from then on a true or false from Eval is no verdict.
 */
#include "json/schema_validator.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "json/schema_number.h"

namespace cryptoengine::json {
namespace {

// Which members (of an object) or items (of an array) some schema applied
// to the current value has evaluated; read by unevaluatedProperties and
// unevaluatedItems.
struct Evaluated {
  // One flag per child, indexed by its position in members() or items().
  std::vector<bool> marks;

  // `other` must cover the same value: its marks are read up to the size of this one without a
  // check.
  void Merge(const Evaluated& other) {
    for (size_t i = 0; i < marks.size(); ++i) {
      if (other.marks[i]) marks[i] = true;
    }
  }
};

std::string_view TypeName(const Value& v) {
  switch (v.kind()) {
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

// An integral number carries both number bits, so it satisfies "integer" as well as "number";
// other numbers carry only the second.
uint8_t TypeBits(const Value& v) {
  switch (v.kind()) {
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

// Joins the names of the set bits in the order of the table, for example "null or string".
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

// Counts the bytes that do not continue a UTF-8 sequence, so "é", two bytes long, counts as one
// character.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// A text built piece by piece that stops growing at kMaxMessageBytes.
class BoundedText {
 public:
  void Append(std::string_view piece) {
    if (full_) return;
    // While not full, the text holds at most kMaxMessageBytes, so `room` is at least 1. A piece
    // that reaches it would pass the limit. If the limit were 10 with 8 bytes held, `room` would
    // be 3: two more bytes fit, three do not.
    size_t room = kMaxMessageBytes + 1 - text_.size();
    if (piece.size() >= room) {
      // Filling up to one byte past the limit is deliberate: BoundMessage cuts only text that is
      // too long, and adds the dots then.
      text_.append(piece.substr(0, room));
      BoundMessage(text_);
      full_ = true;
      return;
    }
    text_.append(piece);
  }
  bool empty() const { return text_.empty(); }
  bool full() const { return full_; }
  // Moves the text out, so this is the last call to make on the object.
  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
  bool full_ = false;
};

// Names in double quotes separated by ", ", cut when long.
class QuotedList {
 public:
  // Once the text is full these appends do nothing, so callers may go on adding names.
  void Add(std::string_view name) {
    text_.Append(text_.empty() ? "\"" : ", \"");
    text_.Append(name);
    text_.Append("\"");
  }
  bool empty() const { return text_.empty(); }
  bool full() const { return text_.full(); }
  std::string Take() { return text_.Take(); }

 private:
  BoundedText text_;
};

// The cost of bulk work, in units of which kWorkPerStep make one step (one
// schema applied to one value).
constexpr uint64_t kWorkPerStep = 256;
// At 8 units each, 32 visited values make one step of 256.
constexpr uint64_t kWorkPerValue = 8;         // a value visited or compared
constexpr uint64_t kWorkPerNumber = 64;       // a number read from its text
constexpr uint64_t kWorkPerByte = 1;          // a byte compared or counted
// At 16 units each, 16 bytes given to a pattern make one step.
constexpr uint64_t kWorkPerPatternByte = 16;  // a byte matched by a pattern
// Steps between two looks at the call's context.
constexpr uint64_t kStepsBetweenChecks = 1024;

// Deep equality with numbers compared by value; recursion is bounded by the
// parser's nesting limit. Adds the work done to `work`.
bool Equal(const Value& a, const Value& b, uint64_t& work) {
  work += kWorkPerValue;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kNull:
      return true;
    case Kind::kBoolean:
      return a.boolean() == b.boolean();
    case Kind::kNumber:
      // Equal text settles it cheaply. Numbers written differently, such as 1 and 1.0, still have
      // to be compared by value.
      if (a.text() == b.text()) return true;
      work +=
          kWorkPerNumber + (a.text().size() + b.text().size()) * kWorkPerByte;
      return CompareNumbers(a, b) == 0;
    case Kind::kString:
      // Strings of different length are told apart before any bytes are charged.
      if (a.text().size() != b.text().size()) return false;
      work += a.text().size() * kWorkPerByte;
      return a.text() == b.text();
    case Kind::kArray:
      if (a.size() != b.size()) return false;
      for (auto x = a.items().begin(), y = b.items().begin();
           x != a.items().end(); ++x, ++y) {
        if (!Equal(*x, *y, work)) return false;
      }
      return true;
    case Kind::kObject:
      break;
  }
  size_t n = a.members().size();
  if (n != b.members().size()) return false;
  // For up to 8 members a lookup per key is cheap enough to do without allocating. As the counts
  // are equal, finding each key of `a` in `b` is sufficient when keys are unique.
  if (n <= 8) {
    for (const Member& m : a.members()) {
      work += n * kWorkPerValue;
      const Value* other = b.Find(m.key);
      if (other == nullptr || !Equal(m.value, *other, work)) return false;
    }
    return true;
  }
  // Larger objects are compared through sorted pointers, which makes the work grow as n log n and
  // not n squared. The members themselves stay in place.
  auto sorted = [](const Value& v) {
    std::vector<const Member*> out;
    for (const Member& m : v.members()) out.push_back(&m);
    std::sort(out.begin(), out.end(),
              [](const Member* x, const Member* y) { return x->key < y->key; });
    return out;
  };
  // Charges both sorts. For n = 16, bit_width gives 5 and the charge is 2 * 16 * 5 * 8 = 1280
  // units, or 5 steps.
  work += 2 * n * std::bit_width(n) * kWorkPerValue;
  auto x = sorted(a), y = sorted(b);
  for (size_t i = 0; i < n; ++i) {
    work += (x[i]->key.size() + 1) * kWorkPerByte;
    if (x[i]->key != y[i]->key || !Equal(x[i]->value, y[i]->value, work)) {
      return false;
    }
  }
  return true;
}

// A hash consistent with Equal (numbers by value, members in any order).
// Adds the work done to `work`.
size_t Hash(const Value& v, uint64_t& work) {
  work += kWorkPerValue;
  std::hash<std::string_view> h;
  switch (v.kind()) {
    case Kind::kNull:
      return 1;
    case Kind::kBoolean:
      return v.boolean() ? 2 : 3;
    case Kind::kNumber: {
      work += kWorkPerNumber + v.text().size() * kWorkPerByte;
      // Hashing the text would give 1 and 1.0 different hashes although Equal accepts them.
      // Digits, exponent and sign are used instead, which must come out the same for equal
      // numbers.
      Decimal d = ToDecimal(v.text());
      return h(d.digits) ^ (std::hash<int64_t>()(d.exponent) * 31) ^ d.negative;
    }
    case Kind::kString:
      work += v.text().size() * kWorkPerByte;
      return h(v.text()) * 7;
    case Kind::kArray: {
      size_t out = 11;
      // The multiplication makes the result depend on the order of the items, as equality of
      // arrays does.
      for (const Value& e : v.items()) out = out * 1000003 ^ Hash(e, work);
      return out;
    }
    case Kind::kObject:
      break;
  }
  size_t out = 13;
  for (const Member& m : v.members()) {
    work += m.key.size() * kWorkPerByte;
    // Members are added up, so their order does not change the hash, in line with Equal.
    out += h(m.key) * 31 + Hash(m.value, work);
  }
  return out;
}

// The failures found under one node: the kept nodes, and a count of those
// left out once the result holds kMaxKeptFailures.
struct Failures {
  std::vector<ValidationNode> kept;
  // Counts nodes, inner ones included, whereas `omitted_leaves` counts just the failures without
  // causes, which is what Describe reports.
  uint64_t omitted = 0;
  uint64_t omitted_leaves = 0;
};

// Carries the state of one pass over one value: the instance path, the resources entered, the
// references being followed and the work done. An abort is never reset and the counters only grow,
// so each pass needs a new object. The context is held by reference and must outlive it.
class Evaluator {
 public:
  explicit Evaluator(const CallContext& ctx) : ctx_(ctx) {}

  // Must be asked before a result of Eval is trusted as a verdict, whether it was true or false.
  bool aborted() const { return aborted_; }
  const std::string& abort_message() const { return abort_message_; }
  // The context's error when the context ended evaluation.
  const std::optional<Error>& stopped() const { return stopped_; }

  // Applies `s` to `v`. Marks what it evaluated in `ev` (when not null and
  // valid) and adds failures to `out` (when not null; with a null `out` it
  // stops at the first failure).
  bool Eval(const Schema& s, const Value& v, Evaluated* ev, Failures* out) {
    // One step is paid for each schema applied, before anything else, so even boolean schemas use
    // up the budget.
    if (aborted_ || !Charge(1)) return false;
    if (s.is_boolean) {
      if (!s.boolean)
        Record(out, "", [] { return "no value is allowed here"; });
      return s.boolean;
    }
    // Eval calls itself through EvalObjectSchema, and this bound keeps a deeply nested schema from
    // using up the call stack.
    if (depth_ >= kMaxEvaluationDepth) {
      return Abort(
          fmt::format("validation stopped: schemas nest deeper than {} levels",
                      kMaxEvaluationDepth));
    }
    ++depth_;
    // `scope_` lists the resources entered, outermost first, for the dynamic references. A schema
    // in the same resource as its caller adds no entry, and `entered` keeps push and pop in
    // balance.
    bool entered = scope_.empty() || scope_.back() != s.resource;
    if (entered) scope_.push_back(s.resource);
    bool valid = EvalObjectSchema(s, v, ev, out);
    if (entered) scope_.pop_back();
    --depth_;
    return valid;
  }

 private:
  struct Segment {
    // Borrowed, not copied: the key's text must stay alive while the segment is on the path and in
    // any location made from it.
    std::string_view key;
    uint64_t index = 0;
    bool is_index = false;
    // Made when a failure is first kept at or below this segment.
    std::shared_ptr<const InstanceLocation> location;
  };

  // Keeps a child segment on the instance path for its lifetime.
  class PathScope {
   public:
    // One segment is pushed and one popped, so scopes must nest strictly; block lifetime takes
    // care of that on early returns too.
    PathScope(Evaluator* e, std::string_view key) : e_(e) {
      e_->path_.push_back({key, 0, false, nullptr});
    }
    PathScope(Evaluator* e, size_t index) : e_(e) {
      e_->path_.push_back({{}, index, true, nullptr});
    }
    ~PathScope() { e_->path_.pop_back(); }

   private:
    Evaluator* e_;
  };

  // Counts `steps` of work; false (and the evaluation aborted) past the
  // step limit or once the context is done.
  bool Charge(uint64_t steps) {
    steps_ += steps;
    if (steps_ > kMaxEvaluationSteps) {
      return Abort(fmt::format("validation stopped after {} steps",
                               kMaxEvaluationSteps));
    }
    // `next_check_` starts at 0, so the first charge already looks at the context. Later looks
    // come at least 1024 steps apart, because asking at each step would cost too much.
    if (steps_ >= next_check_) {
      next_check_ = steps_ + kStepsBetweenChecks;
      if (Status st = ctx_.Err(); !st) {
        // Kept apart from the step limit: Validate returns this as an error, while a spent budget
        // becomes a failure node.
        stopped_ = st.error();
        return Abort(st.error().message());
      }
    }
    return true;
  }

  // Counts bulk work (see kWorkPerStep); false when evaluation is aborted.
  bool AddWork(uint64_t work) {
    // Small amounts gather until they make whole steps, and the rest is carried over. With 200
    // units pending, 400 more make 600: 2 steps are charged and 88 units remain.
    work_ += work;
    if (work_ < kWorkPerStep) return !aborted_;
    uint64_t steps = work_ / kWorkPerStep;
    work_ %= kWorkPerStep;
    return !aborted_ && Charge(steps);
  }

  // The first reason stays, since later failures merely follow from it. The result is always
  // false, which lets callers return it directly.
  bool Abort(std::string message) {
    if (!aborted_) {
      aborted_ = true;
      abort_message_ = std::move(message);
    }
    return false;
  }

  // The current instance location, made (and shared) on first use.
  std::shared_ptr<const InstanceLocation> Location() {
    // Walks back to the deepest segment that already has a location and builds only those below
    // it. For /a/b/3 with "a" already made, "b" and 3 are added and share the parent. A passing
    // value thus costs no allocation here.
    size_t first = path_.size();
    while (first > 0 && !path_[first - 1].location) --first;
    for (size_t i = first; i < path_.size(); ++i) {
      Segment& seg = path_[i];
      seg.location = std::make_shared<const InstanceLocation>(
          InstanceLocation{i > 0 ? path_[i - 1].location : nullptr, seg.key,
                           seg.index, seg.is_index});
    }
    return path_.empty() ? nullptr : path_.back().location;
  }

  // Adds a failure of `keyword` at the current location to `out` (when not
  // null), with `causes` below it. Past kMaxKeptFailures a failure without
  // kept causes is only counted, and its message never made.
  template <typename MessageFn>
  void Record(Failures* out, std::string_view keyword, MessageFn message,
              Failures causes = {}) {
    if (out == nullptr) return;
    // A node with kept causes is kept even past the limit, as its children would otherwise have no
    // place in the tree.
    if (kept_ >= kMaxKeptFailures && causes.kept.empty()) {
      out->omitted += 1 + causes.omitted;
      // A failure without causes is itself a leaf and counts as 1. If 3 leaves were left out below
      // it, those 3 are counted and not the node.
      out->omitted_leaves += std::max<uint64_t>(1, causes.omitted_leaves);
      return;
    }
    ++kept_;
    ValidationNode& n = out->kept.emplace_back();
    // The location is taken from the current path, so this must run while the PathScope of the
    // failing child is still alive.
    n.instance_location = Location();
    n.keyword = keyword;
    n.message = message();
    BoundMessage(n.message);
    n.causes = std::move(causes.kept);
    n.omitted = causes.omitted;
    n.omitted_leaves = causes.omitted_leaves;
  }

  // Applies a subschema in place and, on failure, adds one node for
  // `keyword` whose causes are the subschema's failures; `message()` gives
  // its text.
  template <typename MessageFn>
  bool Apply(std::string_view keyword, const Schema& sub, const Value& v,
             Evaluated* ev, Failures* out, MessageFn message) {
    // Causes are collected only if the caller wants failures; otherwise the null is passed on and
    // the subschema stops at its first mismatch.
    Failures causes;
    bool ok = Eval(sub, v, ev, out ? &causes : nullptr);
    if (!ok) Record(out, keyword, message, std::move(causes));
    return ok;
  }

  // The member named `key`, or null; counts the scan.
  const Value* FindMember(const Value& v, std::string_view key) {
    // The result of AddWork is not used here: the lookup still gives its answer after an abort,
    // and callers notice the abort through aborted_.
    AddWork(v.members().size() * kWorkPerValue);
    return v.Find(key);
  }

  // Follows a reference of any of the three kinds and stops loops. A schema {"$ref": "#"} first
  // enters its own root with the pair (root, value) in `refs_`; the second time round the pair is
  // found there and the reference fails instead of recursing without end.
  bool FollowRef(const Schema& s, std::string_view keyword,
                 const Schema& target, const Value& v, Evaluated* ev,
                 Failures* out) {
    // Searches from the newest entry and stops at the first one for another value: a schema
    // applied again to a child is ordinary recursion and not a loop. Values are told apart by
    // address.
    for (size_t i = refs_.size(); i-- > 0 && refs_[i].second == &v;) {
      if (refs_[i].first == &target) {
        Record(out, keyword, [&] {
          return fmt::format(
              "{} loops back to a schema already applied to this value",
              keyword);
        });
        return false;
      }
    }
    refs_.emplace_back(&target, &v);
    bool ok = Apply(keyword, target, v, ev, out, [&] {
      // The text of the reference is read from the schema's own node, and just when a message is
      // made.
      const Value* text = s.node->Find(keyword);
      return fmt::format("value does not match {} \"{}\"", keyword,
                         text && text->kind() == Kind::kString
                             ? std::string_view(text->text())
                             : std::string_view());
    });
    refs_.pop_back();
    return ok;
  }

  // The outermost resource that declares the anchor wins, so an extending schema can replace the
  // target inside a schema it refers to. An empty `dynamic_anchor` means an ordinary reference
  // with a fixed target.
  const Schema* DynamicTarget(const Schema& s) {
    if (s.dynamic_anchor.empty()) return s.dynamic_ref;
    for (const Resource* r : scope_) {
      AddWork(r->dynamic_anchors.size() * kWorkPerValue);
      for (const NamedSchema& a : r->dynamic_anchors) {
        if (a.name == s.dynamic_anchor && a.schema) return a.schema;
      }
    }
    return s.dynamic_ref;
  }

  // The reference is dynamic only if its fixed target is the root of a resource with the recursive
  // anchor set. The outermost entered resource with that anchor then supplies its root instead.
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

  // Applies the keywords of one schema in a fixed order: references, type, enum and const, those
  // for the value's kind, the combinators, and last the unevaluated ones, which read the marks
  // left by all the others.
  [[gnu::noinline]] bool EvalObjectSchema(const Schema& s, const Value& v,
                                          Evaluated* ev, Failures* out) {
    bool valid = true;
    // Returns true when evaluation may stop (nobody wants more failures).
    auto fail = [&] {
      valid = false;
      return out == nullptr || aborted_;
    };
    size_t n = v.size();
    bool tracks = (s.unevaluated_properties && v.kind() == Kind::kObject) ||
                  (s.unevaluated_items && v.kind() == Kind::kArray);
    Evaluated local;
    if (tracks) {
      if (!AddWork(n)) return false;
      local.marks.assign(n, false);
    }
    // With an unevaluated keyword the marks go to a list of its own, so that marks left by
    // neighbouring schemas in `ev` are not mistaken for this schema's. Otherwise they go straight
    // to the caller's list, or nowhere when there are no children to mark.
    Evaluated* here = tracks ? &local : (n > 0 ? ev : nullptr);

    // This pattern recurs below: fail() is reached only after a failure, notes it, and returns
    // true if nobody collects failures. In the collecting pass it returns false, and the remaining
    // keywords are still checked.
    if (s.ref && !FollowRef(s, "$ref", *s.ref, v, here, out) && fail()) {
      return false;
    }
    // In such a schema the keywords beside "$ref" have no effect.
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
    // A mask of 0 means that the schema sets no type.
    if (s.types && !(s.types & TypeBits(v))) {
      Record(out, "type", [&] {
        return fmt::format("expected {}, got {}", TypeList(s.types),
                           TypeName(v));
      });
      if (fail()) return false;
    }
    if (s.enum_values) {
      bool found = false;
      for (const Value& e : s.enum_values->items()) {
        // Charged entry by entry, so a long list of large values can be stopped midway.
        uint64_t work = 0;
        found = Equal(e, v, work);
        if (!AddWork(work)) return false;
        if (found) break;
      }
      if (!found) {
        Record(out, "enum",
               [] { return "value is not one of the allowed values"; });
        if (fail()) return false;
      }
    }
    if (s.const_value) {
      uint64_t work = 0;
      bool equal = Equal(*s.const_value, v, work);
      if (!AddWork(work)) return false;
      if (!equal) {
        Record(out, "const",
               [] { return "value is not the required constant"; });
        if (fail()) return false;
      }
    }
    bool ok = true;
    // Keywords for another kind do not apply: "minLength" accepts any number. Null and booleans
    // have no keywords of their own and leave `ok` true.
    switch (v.kind()) {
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
    // Has to follow the combinators and references: a child counts as unevaluated only when none
    // of them has marked it.
    if (tracks && !EvalUnevaluated(s, v, local, out) && fail()) return false;
    // Marks of a failed schema are not passed on from `local`. When nothing was tracked they may
    // already be in `ev`, so callers that can succeed despite the failure, such as "anyOf", pass
    // in a scratch list.
    if (valid && tracks && ev) {
      if (!AddWork(n)) return false;
      ev->Merge(local);
    }
    return valid;
  }

  [[gnu::noinline]] bool EvalNumber(const Schema& s, const Value& v,
                                    Failures* out) {
    bool valid = true;
    // Returns false when checking should stop. The arguments are computed before the call, so each
    // `bad` expression tests its own limit for null before comparing.
    auto check = [&](const Value* limit, std::string_view keyword, bool bad,
                     std::string_view relation) {
      if (!limit || !bad) return true;
      valid = false;
      Record(out, keyword, [&] {
        return fmt::format("{} is {} {}", v.text(), relation, limit->text());
      });
      return out != nullptr;
    };
    if (!AddWork(v.text().size() * kWorkPerByte)) return false;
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
    // In draft-04 the exclusive keywords are booleans that modify "minimum" and "maximum", so
    // failures are reported under those names.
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
    // The last check, so its result is not needed; `valid` already holds the outcome.
    check(s.multiple_of, "multipleOf",
          s.multiple_of && !IsMultipleOf(v, *s.multiple_of),
          "not a multiple of");
    return valid;
  }

  [[gnu::noinline]] bool EvalString(const Schema& s, const Value& v,
                                    Failures* out) {
    bool valid = true;
    // Characters are counted only if a bound on length is set, because the count reads the whole
    // string.
    if (s.min_length || s.max_length) {
      if (!AddWork(v.text().size() * kWorkPerByte)) return false;
      size_t length = CodePoints(v.text());
      if (s.min_length && length < *s.min_length) {
        valid = false;
        if (!out) return false;
        Record(out, "minLength", [&] {
          return fmt::format("string has {} characters, fewer than {}", length,
                             *s.min_length);
        });
      }
      if (s.max_length && length > *s.max_length) {
        valid = false;
        if (!out) return false;
        Record(out, "maxLength", [&] {
          return fmt::format("string has {} characters, more than {}", length,
                             *s.max_length);
        });
      }
    }
    if (s.pattern) {
      // Paid in advance, since the search runs to its end without a look at the budget.
      if (!AddWork(kWorkPerValue + v.text().size() * kWorkPerPatternByte)) {
        return false;
      }
      auto matched = s.pattern->Search(v.text());
      // An error of the matcher is neither a match nor a mismatch. Treated as a plain failure it
      // would turn into a pass under "not", so the whole evaluation is aborted.
      if (!matched) {
        return Abort(
            fmt::format("validation stopped: {}", matched.error().message()));
      }
      if (!*matched) {
        valid = false;
        Record(out, "pattern", [&] {
          const Value* p = s.node->Find("pattern");
          return fmt::format("string does not match the pattern \"{}\"",
                             p ? std::string_view(p->text()) : "");
        });
      }
    }
    return valid;
  }

  // The indices of two equal items of `array` (the second as low as can be,
  // then the first), or nullopt.
  std::optional<std::pair<size_t, size_t>> FindDuplicate(const Value& array) {
    auto items = array.items();
    uint64_t work = 0;
    // Up to 16 items take at most 120 comparisons, which is done directly without hashing or
    // sorting.
    if (items.size() <= 16) {
      size_t i = 0;
      for (auto a = items.begin(); a != items.end(); ++a, ++i) {
        size_t j = i + 1;
        for (auto b = std::next(a); b != items.end(); ++b, ++j) {
          if (Equal(*a, *b, work)) {
            AddWork(work);
            return std::pair(i, j);
          }
        }
      }
      AddWork(work);
      return std::nullopt;
    }
    // Items sorted by (hash, index); only items of equal hash are compared.
    struct Keyed {
      // Cut to 32 bits to keep the entries small. Different items may share a hash, which costs a
      // comparison but no wrong answer, because Equal decides.
      uint32_t hash;
      uint32_t index;
      const Value* item;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(items.size());
    for (const Value& item : items) {
      keyed.push_back({static_cast<uint32_t>(Hash(item, work)),
                       static_cast<uint32_t>(keyed.size()), &item});
    }
    work += items.size() * std::bit_width(items.size()) * kWorkPerValue;
    // Nothing found and aborted look the same to the caller, so EvalArray tests aborted_ before it
    // uses the result.
    if (!AddWork(work)) return std::nullopt;
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& x, const Keyed& y) {
      return x.hash != y.hash ? x.hash < y.hash : x.index < y.index;
    });
    std::optional<std::pair<size_t, size_t>> best;
    // Visits runs of equal hash. Say items 1 and 3 are equal in one run and items 0 and 2 in the
    // next: the first run gives (1, 3), then the second replaces it with (0, 2), as 2 is lower
    // than 3.
    for (size_t group = 0; group < keyed.size();) {
      size_t end = group + 1;
      while (end < keyed.size() && keyed[end].hash == keyed[group].hash) {
        ++end;
      }
      for (size_t k = group + 1; k < end; ++k) {
        size_t j = keyed[k].index;
        // Indices rise within a run, so from here on no item can improve on the best pair.
        if (best && j >= best->second) break;
        work = 0;
        // Going up from the start of the run finds the lowest partner first.
        for (size_t m = group; m < k; ++m) {
          if (Equal(*keyed[m].item, *keyed[k].item, work)) {
            best = std::pair<size_t, size_t>(keyed[m].index, j);
            break;
          }
        }
        if (!AddWork(work)) return std::nullopt;
        if (best && best->second == j) break;
      }
      group = end;
    }
    return best;
  }

  [[gnu::noinline]] bool EvalArray(const Schema& s, const Value& v,
                                   Evaluated* ev, Failures* out) {
    bool valid = true;
    auto fail = [&] {
      valid = false;
      return out == nullptr || aborted_;
    };
    auto items = v.items();
    if (s.min_items && items.size() < *s.min_items) {
      Record(out, "minItems", [&] {
        return fmt::format("array has {} items, fewer than {}", items.size(),
                           *s.min_items);
      });
      if (fail()) return false;
    }
    if (s.max_items && items.size() > *s.max_items) {
      Record(out, "maxItems", [&] {
        return fmt::format("array has {} items, more than {}", items.size(),
                           *s.max_items);
      });
      if (fail()) return false;
    }
    if (s.unique_items) {
      auto dup = FindDuplicate(v);
      // Comes before the test of `dup`, which is also empty when the search was cut short.
      if (aborted_) return false;
      if (dup) {
        Record(out, "uniqueItems", [&] {
          return fmt::format("items {} and {} are equal", dup->first,
                             dup->second);
        });
        if (fail()) return false;
      }
    }
    size_t i = 0;
    for (const Value& item : items) {
      // "prefixItems" (or an array "items") first, then "items".
      const Schema* sub =
          i < s.prefix_items.size() ? s.prefix_items[i] : s.items;
      // Past the prefix, `items` is the same for all positions, so a null one ends the loop. The
      // remaining items stay unmarked for "unevaluatedItems".
      if (sub == nullptr) break;
      PathScope p(this, i);
      // The item gets no mark list: marks concern the children of one value, and the item's own
      // children belong to another.
      if (!Eval(*sub, item, nullptr, out) && fail()) return false;
      // Set in the collecting pass even when the item failed, so it is not reported a second time
      // as unevaluated.
      if (ev) ev->marks[i] = true;
      ++i;
    }
    if (s.contains) {
      uint64_t matches = 0;
      i = 0;
      for (const Value& item : items) {
        if (aborted_) break;
        PathScope p(this, i);
        // Runs without a failure list, because an item that does not match is no failure in
        // itself. All items are tried, as "maxContains" and the marks need the full count.
        if (Eval(*s.contains, item, nullptr, nullptr)) {
          ++matches;
          // Only from 2020-12 on does a match of "contains" count as evaluated for
          // "unevaluatedItems".
          if (ev && s.draft == Draft::k2020) ev->marks[i] = true;
        }
        ++i;
      }
      // After an abort the count is incomplete and must not be compared with the limits.
      if (aborted_) return false;
      // Without "minContains" one match is needed; with a value of 0 the test below can never
      // fail.
      uint64_t min = s.min_contains.value_or(1);
      if (matches < min) {
        Record(out, s.min_contains ? "minContains" : "contains", [&] {
          return fmt::format(
              "array has {} items matching \"contains\", fewer than {}",
              matches, min);
        });
        if (fail()) return false;
      }
      if (s.max_contains && matches > *s.max_contains) {
        Record(out, "maxContains", [&] {
          return fmt::format(
              "array has {} items matching \"contains\", more than {}", matches,
              *s.max_contains);
        });
        if (fail()) return false;
      }
    }
    return valid;
  }

  // A binary search, so `properties` must be sorted by name in the byte order of string_view.
  const Schema* FindProperty(const Schema& s, std::string_view key) const {
    auto it = std::lower_bound(
        s.properties.begin(), s.properties.end(), key,
        [](const NamedSchema& p, std::string_view k) { return p.name < k; });
    return it != s.properties.end() && it->name == key ? it->schema : nullptr;
  }

  [[gnu::noinline]] bool EvalObject(const Schema& s, const Value& v,
                                    Evaluated* ev, Failures* out) {
    bool valid = true;
    auto fail = [&] {
      valid = false;
      return out == nullptr || aborted_;
    };
    auto members = v.members();
    if (s.min_properties && members.size() < *s.min_properties) {
      Record(out, "minProperties", [&] {
        return fmt::format("object has {} properties, fewer than {}",
                           members.size(), *s.min_properties);
      });
      if (fail()) return false;
    }
    if (s.max_properties && members.size() > *s.max_properties) {
      Record(out, "maxProperties", [&] {
        return fmt::format("object has {} properties, more than {}",
                           members.size(), *s.max_properties);
      });
      if (fail()) return false;
    }
    if (!s.required.empty()) {
      QuotedList missing;
      for (const std::string& name : s.required) {
        if (FindMember(v, name) == nullptr) {
          missing.Add(name);
          // In the first pass one missing name settles it; the second pass lists them all in one
          // failure.
          if (!out) break;
        }
      }
      if (aborted_) return false;
      if (!missing.empty()) {
        Record(out, "required", [&] {
          return "missing required properties: " + missing.Take();
        });
        if (fail()) return false;
      }
    }
    for (const DependentRequired& dep : s.dependent_required) {
      // The rule applies only when the member that triggers it is present.
      if (FindMember(v, dep.name) == nullptr) continue;
      QuotedList missing;
      for (const std::string& name : dep.required) {
        if (FindMember(v, name) == nullptr) missing.Add(name);
      }
      if (aborted_) return false;
      if (!missing.empty()) {
        // Up to draft-07 both forms were written as "dependencies". The comparison relies on the
        // Draft values rising with the age order of the drafts, oldest first.
        std::string_view keyword =
            s.draft <= Draft::k7 ? "dependencies" : "dependentRequired";
        Record(out, keyword, [&] {
          return fmt::format(
              "properties {} are required when \"{}\" is present",
              missing.Take(), dep.name);
        });
        if (fail()) return false;
      }
    }
    bool per_member = !s.properties.empty() || !s.pattern_properties.empty() ||
                      s.additional_properties;
    if (per_member) {
      QuotedList refused;
      // With "additionalProperties": false the refused names are gathered into a single failure
      // instead of one for each member.
      bool refuse_all = s.additional_properties &&
                        s.additional_properties->is_boolean &&
                        !s.additional_properties->boolean;
      size_t i = 0;
      for (auto it = members.begin(); it != members.end(); ++it, ++i) {
        Member m = *it;
        // PathScope borrows the key from `m`, which is declared first and therefore outlives it.
        PathScope p(this, std::string_view(m.key));
        bool matched = false;
        if (const Schema* prop = FindProperty(s, m.key)) {
          matched = true;
          if (!Eval(*prop, m.value, nullptr, out) && fail()) return false;
        }
        // Every matching pattern applies, also to a member already covered by "properties", so
        // there is no early exit after a match.
        for (const PatternSchema& pp : s.pattern_properties) {
          if (!AddWork(kWorkPerValue + m.key.size() * kWorkPerPatternByte)) {
            return false;
          }
          auto key_matched = pp.regex->Search(m.key);
          if (!key_matched) {
            return Abort(fmt::format("validation stopped: {}",
                                     key_matched.error().message()));
          }
          if (!*key_matched) continue;
          matched = true;
          if (!Eval(*pp.schema, m.value, nullptr, out) && fail()) return false;
        }
        // Reached with `matched` false only if neither "properties" nor a pattern covered the
        // member.
        if (!matched && s.additional_properties) {
          if (refuse_all) {
            refused.Add(m.key);
            if (fail()) return false;
          } else if (!Eval(*s.additional_properties, m.value, nullptr, out) &&
                     fail()) {
            return false;
          }
          // A refused member counts as evaluated too, which keeps "unevaluatedProperties" from
          // naming it again.
          matched = true;
        }
        if (matched && ev) ev->marks[i] = true;
      }
      // `valid` was already cleared when the names were added, so only the message is left to
      // make.
      if (!refused.empty()) {
        Record(out, "additionalProperties", [&] {
          return "additional properties are not allowed: " + refused.Take();
        });
      }
    }
    if (s.property_names) {
      for (const Member& m : members) {
        if (!AddWork(m.key.size() * kWorkPerByte)) return false;
        // The schema applies to the name itself, wrapped as a string value. It has no bearing on
        // the object's members, hence the null mark list.
        Value name = Value::String(m.key);
        PathScope p(this, std::string_view(m.key));
        if (!Apply("propertyNames", *s.property_names, name, nullptr, out,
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
      if (FindMember(v, dep.name) == nullptr) continue;
      std::string_view keyword =
          s.draft <= Draft::k7 ? "dependencies" : "dependentSchemas";
      // Unlike the member loop this applies to the object as a whole, so `ev` is passed on and the
      // dependent schema can mark its members.
      if (!Apply(keyword, *dep.schema, v, ev, out,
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
    // Stops once `stop_at` branches have passed, or early on an abort, in which case the count is
    // partial.
    size_t count = 0;
    for (size_t i = 0; i < branches.size() && count < stop_at; ++i) {
      // Each branch gets its own marks, merged only if it passes; a failing branch may have marked
      // children before it failed.
      Evaluated tmp;
      if (ev) {
        // Twice the size, for clearing the marks and for merging them.
        if (!AddWork(2 * ev->marks.size())) break;
        tmp.marks.assign(ev->marks.size(), false);
      }
      if (Eval(*branches[i], v, ev ? &tmp : nullptr, nullptr)) {
        ++count;
        if (passing) passing->push_back(i);
        if (ev) ev->Merge(tmp);
      }
    }
    return count;
  }

  // Runs the branches again with a failure list, as CountPassing keeps none. That costs their
  // steps a second time, so it is called only once the keyword is known to fail in the collecting
  // pass.
  Failures BranchFailures(const std::vector<const Schema*>& branches,
                          const Value& v) {
    Failures causes;
    for (const Schema* b : branches) Eval(*b, v, nullptr, &causes);
    return causes;
  }

  [[gnu::noinline]] bool EvalCombinators(const Schema& s, const Value& v,
                                         Evaluated* ev, Failures* out) {
    bool valid = true;
    auto fail = [&] {
      valid = false;
      return out == nullptr || aborted_;
    };
    if (!s.all_of.empty()) {
      Failures causes;
      bool ok = true;
      for (const Schema* b : s.all_of) {
        // Branches may write to `ev` directly: all of them must pass, so marks from a failed one
        // can only end up in a schema that fails as well.
        if (!Eval(*b, v, ev, out ? &causes : nullptr)) {
          ok = false;
          if (!out || aborted_) break;
        }
      }
      if (!ok) {
        Record(
            out, "allOf",
            [] { return "value does not match all schemas of \"allOf\""; },
            std::move(causes));
        if (fail()) return false;
      }
    }
    if (!s.any_of.empty()) {
      // Every branch runs when annotations are collected; otherwise the
      // first match settles it.
      size_t stop_at = ev ? s.any_of.size() : 1;
      if (CountPassing(s.any_of, v, ev, stop_at, nullptr) == 0) {
        if (out && !aborted_) {
          Record(
              out, "anyOf",
              [] { return "value matches none of the schemas of \"anyOf\""; },
              BranchFailures(s.any_of, v));
        }
        if (fail()) return false;
      }
    }
    if (!s.one_of.empty()) {
      std::vector<size_t> passing;
      Evaluated tmp;
      if (ev) {
        if (!AddWork(ev->marks.size())) return false;
        tmp.marks.assign(ev->marks.size(), false);
      }
      // Without marks to collect, two matches already decide against "oneOf". `passing` keeps the
      // indices for the message, so a count above 1 means at least two entries.
      size_t count = CountPassing(s.one_of, v, ev ? &tmp : nullptr,
                                  ev ? s.one_of.size() : 2, &passing);
      if (count == 1) {
        // Merged only on exactly one match; with two, the keyword fails and its marks must not
        // reach `ev`.
        if (ev) ev->Merge(tmp);
      } else {
        if (out && !aborted_) {
          if (count == 0) {
            Record(
                out, "oneOf",
                [] { return "value matches none of the schemas of \"oneOf\""; },
                BranchFailures(s.one_of, v));
          } else {
            Record(out, "oneOf", [&] {
              return fmt::format(
                  "value matches schemas {} and {} of \"oneOf\", but must "
                  "match exactly one",
                  passing[0], passing[1]);
            });
          }
        }
        if (fail()) return false;
      }
    }
    // Nothing is collected from the inner schema: its failures are what is wanted, and a match is
    // itself the failure.
    if (s.not_schema && Eval(*s.not_schema, v, nullptr, nullptr)) {
      Record(out, "not",
             [] { return "value must not match the schema of \"not\""; });
      if (fail()) return false;
    }
    // Even without "then" or "else" the condition has to run when marks are collected, since a
    // passing "if" evaluates children.
    if (s.if_schema && (s.then_schema || s.else_schema || ev)) {
      Evaluated tmp;
      if (ev) {
        if (!AddWork(ev->marks.size())) return false;
        tmp.marks.assign(ev->marks.size(), false);
      }
      bool cond = Eval(*s.if_schema, v, ev ? &tmp : nullptr, nullptr);
      // A condition that fails leaves no marks and is not recorded as a failure; it only selects
      // the branch.
      if (cond && ev) ev->Merge(tmp);
      const Schema* branch = cond ? s.then_schema : s.else_schema;
      std::string_view keyword = cond ? "then" : "else";
      if (branch &&
          !Apply(keyword, *branch, v, ev, out,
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

  // Called only if the keyword for the value's kind is present, so `rest` is not null. `local`
  // must already hold the marks of all other keywords of the schema.
  [[gnu::noinline]] bool EvalUnevaluated(const Schema& s, const Value& v,
                                         Evaluated& local, Failures* out) {
    bool valid = true;
    const Schema* rest = v.kind() == Kind::kObject ? s.unevaluated_properties
                                                   : s.unevaluated_items;
    std::string_view keyword = v.kind() == Kind::kObject
                                   ? "unevaluatedProperties"
                                   : "unevaluatedItems";
    bool refuse_all = rest->is_boolean && !rest->boolean;
    if (!AddWork(local.marks.size())) return false;
    QuotedList refused;
    // Applies `rest` to child `i` unless it was evaluated; false when
    // evaluation may stop.
    auto visit = [&](size_t i, const Value& child,
                     const std::string_view* key) {
      if (local.marks[i]) return true;
      if (refuse_all) {
        valid = false;
        if (!out) return false;
        // Asking for full() first avoids making index strings that would be thrown away.
        if (!refused.full()) refused.Add(key ? *key : std::to_string(i));
        return true;
      }
      bool ok;
      if (key) {
        PathScope p(this, *key);
        ok = Eval(*rest, child, nullptr, out);
      } else {
        PathScope p(this, i);
        ok = Eval(*rest, child, nullptr, out);
      }
      if (!ok) valid = false;
      // Goes on after a failure only in the collecting pass and while not aborted.
      return ok || (out && !aborted_);
    };
    size_t i = 0;
    if (v.kind() == Kind::kObject) {
      for (Member m : v.members()) {
        if (!visit(i++, m.value, &m.key)) return false;
      }
    } else {
      for (const Value& item : v.items()) {
        if (!visit(i++, item, nullptr)) return false;
      }
    }
    if (!refused.empty()) {
      Record(out, keyword, [&] {
        return fmt::format("{} {} not allowed",
                           v.kind() == Kind::kObject ? "unevaluated properties"
                                                     : "unevaluated items",
                           refused.Take());
      });
    }
    // Children that passed here are now evaluated as well, so an enclosing schema with its own
    // unevaluated keyword sees all of them marked after the merge.
    if (valid) local.marks.assign(local.marks.size(), true);
    return valid;
  }

  const CallContext& ctx_;
  std::vector<Segment> path_;
  std::vector<const Resource*> scope_;
  // Pairs of target and value for the references now being followed, newest last; FollowRef pushes
  // and pops them.
  std::vector<std::pair<const Schema*, const Value*>> refs_;
  size_t depth_ = 0;
  uint64_t steps_ = 0;
  uint64_t next_check_ = 0;
  // Bulk work not yet turned into steps, below kWorkPerStep between calls.
  uint64_t work_ = 0;
  // Counts the nodes kept in the whole pass and not per list, so the limit holds for the entire
  // tree.
  size_t kept_ = 0;
  bool aborted_ = false;
  std::string abort_message_;
  std::optional<Error> stopped_;
};

// Has neither a location nor a keyword, so Describe shows it at "$".
ValidationNode AbortNode(const std::string& message) {
  ValidationNode n;
  n.message = message;
  return n;
}

}  // namespace

// Three outcomes: nullopt for a valid value, a node when the value fails or the limits were
// reached, and an error when the context ended the work. Valid values, and those that run out of
// budget, need a single pass.
Result<std::optional<ValidationNode>> Validate(const CompiledSchema& schema,
                                               const Value& instance,
                                               const CallContext& ctx) {
  Evaluator e(ctx);
  bool ok = e.Eval(schema.root(), instance, nullptr, nullptr);
  if (e.stopped()) return Fail(*e.stopped());
  // `ok` alone is not enough: an abort inside "not" makes the inner schema return false, which the
  // outer one can turn into true.
  if (ok && !e.aborted()) return std::nullopt;
  ValidationNode root;
  root.message = "value does not match the schema";
  // No second pass after an abort, as the reason is already known and collecting failures would
  // only take more work.
  if (e.aborted()) {
    root.causes.push_back(AbortNode(e.abort_message()));
    return root;
  }
  // Second pass for the failures only: the first stops at the first one.
  Evaluator detail(ctx);
  Failures causes;
  // The result is ignored because the first pass has settled that the value fails. This evaluator
  // starts with a fresh budget.
  detail.Eval(schema.root(), instance, nullptr, &causes);
  if (detail.stopped()) return Fail(*detail.stopped());
  root.causes = std::move(causes.kept);
  root.omitted = causes.omitted;
  root.omitted_leaves = causes.omitted_leaves;
  // The collecting pass does more work than the first and may run out on its own; the failures
  // found so far are kept, with the reason added last.
  if (detail.aborted())
    root.causes.push_back(AbortNode(detail.abort_message()));
  return root;
}

void BoundMessage(std::string& text) {
  if (text.size() <= kMaxMessageBytes) return;
  size_t cut = kMaxMessageBytes;
  // Steps back to the start of a character. With a limit of 10 and "é" in bytes 9 and 10, byte 10
  // continues it, so the cut moves to 9 and the whole character goes. The dots come on top of the
  // limit.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  text.resize(cut);
  text += "...";
}

std::string InstancePath(const InstanceLocation* location) {
  if (location == nullptr) return "$";
  // Locations link from child to parent, so the chain is collected first and then written in
  // reverse, giving for example "/a/3".
  std::vector<const InstanceLocation*> chain;
  for (; location != nullptr; location = location->parent.get()) {
    chain.push_back(location);
  }
  BoundedText out;
  for (auto it = chain.rbegin(); it != chain.rend() && !out.full(); ++it) {
    out.Append("/");
    if ((*it)->is_index) {
      out.Append(std::to_string((*it)->index));
    } else {
      out.Append((*it)->key);
    }
  }
  return out.Take();
}

// Gives the node's own message followed by the first five leaves below it, in document order of
// the tree. Inner nodes are passed over, since their leaves say what went wrong. An explicit stack
// stands in for recursion.
std::string Describe(const ValidationNode& node) {
  constexpr size_t kShown = 5;
  BoundedText out;
  out.Append(node.message);
  uint64_t leaves = 0;
  uint64_t omitted_leaves = node.omitted_leaves;
  std::vector<const ValidationNode*> stack;
  // Pushed in reverse so that the first cause is popped first.
  for (auto it = node.causes.rbegin(); it != node.causes.rend(); ++it) {
    stack.push_back(&*it);
  }
  while (!stack.empty()) {
    const ValidationNode* n = stack.back();
    stack.pop_back();
    omitted_leaves += n->omitted_leaves;
    if (!n->causes.empty()) {
      for (auto it = n->causes.rbegin(); it != n->causes.rend(); ++it) {
        stack.push_back(&*it);
      }
      continue;
    }
    // A node whose causes were all left out is not a leaf.
    if (n->omitted > 0) continue;
    if (leaves < kShown) {
      out.Append(leaves == 0 ? ": " : "; ");
      out.Append("at ");
      out.Append(InstancePath(n->instance_location.get()));
      out.Append(": ");
      out.Append(n->message);
    }
    // Leaves beyond the fifth are still counted, for the total at the end.
    ++leaves;
  }
  // With 7 leaves met and 10 left out the sum is 17, and the text ends in "and 12 more".
  leaves += omitted_leaves;
  if (leaves > kShown)
    out.Append(fmt::format("; and {} more", leaves - kShown));
  return out.Take();
}

}  // namespace cryptoengine::json
