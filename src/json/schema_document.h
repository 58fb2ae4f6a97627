// A compact in-memory JSON tree for schemas and the payloads they check.
//
// A Document holds every value of a text as a 16-byte node in one array, in
// document order: a container's children follow it, so the parsed form of a
// text takes at most 8 times the text's size (the worst case is "[0,0,...]",
// 2 bytes per node) plus the decoded form of strings that contain escapes.
// Numbers and strings without escapes are views of the text, which must
// outlive the document; a number's value is read from its text on demand,
// so keywords such as multipleOf, const and enum can compare numbers
// exactly (see schema_number.h). Object members keep document order; a key
// written twice keeps its last value, at the place of its last occurrence.
//
// ParseJSON is iterative: any input, however deep or long, is parsed with
// bounded native stack; nesting deeper than kMaxNestingDepth containers is
// refused with an error, so every later walk over a parsed tree is bounded by
// that depth.
#ifndef CRYPTO_ENGINE_JSON_SCHEMA_DOCUMENT_H_
#define CRYPTO_ENGINE_JSON_SCHEMA_DOCUMENT_H_

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string_view>

#include "common/error.h"

namespace cryptoengine::json {

// The deepest nesting of arrays and objects ParseJSON accepts. It also
// bounds the validator's recursion (see kMaxEvaluationDepth), so it is kept
// low enough for an instrumented build on a 2 MiB thread stack.
inline constexpr size_t kMaxNestingDepth = 256;

enum class Kind : uint8_t {
  kNull,
  kBoolean,
  kNumber,
  kString,
  kArray,
  kObject
};

class Value;

// One member of an object, as its iterator gives it.
struct Member {
  std::string_view key;
  const Value& value;
};

// A value inside its Document. Values are not copied; a standalone string
// value (a view of some text) comes from String().
class Value {
 public:
  class ItemIterator;
  class MemberIterator;
  template <typename Iterator>
  class Range;

  Value() = default;  // trivial: nodes are written by the parser
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;

  // A string value viewing `text`, which must outlive it.
  static Value String(std::string_view text);

  Kind kind() const { return kind_; }
  bool boolean() const { return (flags_ & kTrue) != 0; }
  // kString: decoded UTF-8; kNumber: the spelling as written.
  std::string_view text() const { return {chars_, size_}; }
  // kNumber: the nearest double (may be infinite).
  double number() const;
  // kNumber: true when number() orders and compares exactly like text()
  // (at most 15 significant digits, normal double range).
  bool exact_double() const { return (flags_ & kExactDouble) != 0; }

  // The number of items or members; 0 for other kinds.
  size_t size() const {
    return kind_ == Kind::kArray || kind_ == Kind::kObject ? size_ : 0;
  }
  Range<ItemIterator> items() const;      // empty unless an array
  Range<MemberIterator> members() const;  // empty unless an object

  // The item at `index` (null past the end or when this is not an array);
  // linear in `index` unless every item is a number, string or literal.
  const Value* Item(size_t index) const;
  // The member named `key`, or null (also when this is not an object).
  const Value* Find(std::string_view key) const;

 private:
  friend class Parser;

  enum Flag : uint8_t { kTrue = 1, kExactDouble = 2, kOverridden = 4 };

  Value(std::string_view text, Kind kind)
      : chars_(text.data()),
        size_(static_cast<uint32_t>(text.size())),
        kind_(kind),
        flags_(0) {}

  // Nodes from this one to the next sibling: 1 unless a container.
  size_t Span() const {
    return kind_ == Kind::kArray || kind_ == Kind::kObject ? span_ : 1;
  }
  // The children of a container, or an empty run.
  const Value* begin_children() const { return this + (size() ? 1 : 0); }
  const Value* end_children() const { return this + (size() ? Span() : 0); }

  union {
    const char* chars_;  // kString, kNumber
    uint64_t span_;      // kArray, kObject: nodes in the subtree, this one too
  };
  uint32_t size_;  // kString, kNumber: bytes; kArray, kObject: children
  Kind kind_;
  uint8_t flags_;  // Flag bits; kOverridden marks the key of a member that a
                   // later one of the same name replaces
};

class Value::ItemIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = Value;
  using difference_type = std::ptrdiff_t;
  using pointer = const Value*;
  using reference = const Value&;

  ItemIterator() = default;
  ItemIterator(const Value* at, const Value*) : at_(at) {}
  const Value& operator*() const { return *at_; }
  const Value* operator->() const { return at_; }
  ItemIterator& operator++() {
    at_ += at_->Span();
    return *this;
  }
  ItemIterator operator++(int) {
    ItemIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const ItemIterator& other) const = default;

 private:
  const Value* at_ = nullptr;
};

class Value::MemberIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = Member;
  using difference_type = std::ptrdiff_t;

  MemberIterator() = default;
  MemberIterator(const Value* at, const Value* end) : at_(at), end_(end) {
    SkipOverridden();
  }
  Member operator*() const { return {at_->text(), at_[1]}; }
  MemberIterator& operator++() {
    at_ += 1 + at_[1].Span();
    SkipOverridden();
    return *this;
  }
  MemberIterator operator++(int) {
    MemberIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const MemberIterator& other) const {
    return at_ == other.at_;
  }

 private:
  void SkipOverridden() {
    while (at_ != end_ && (at_->flags_ & kOverridden)) {
      at_ += 1 + at_[1].Span();
    }
  }
  const Value* at_ = nullptr;
  const Value* end_ = nullptr;
};

template <typename Iterator>
class Value::Range {
 public:
  Range(const Value* begin, const Value* end, size_t size)
      : begin_(begin, end), end_(end, end), size_(size) {}
  Iterator begin() const { return begin_; }
  Iterator end() const { return end_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  Iterator begin_, end_;
  size_t size_;
};

inline Value::Range<Value::ItemIterator> Value::items() const {
  bool array = kind_ == Kind::kArray;
  return {begin_children(), array ? end_children() : begin_children(),
          array ? size_ : 0};
}

inline Value::Range<Value::MemberIterator> Value::members() const {
  bool object = kind_ == Kind::kObject;
  return {begin_children(), object ? end_children() : begin_children(),
          object ? size_ : 0};
}

// A parsed text. Movable; the values stay where they are when it moves.
class Document {
 public:
  const Value& root() const { return nodes_[0]; }

 private:
  friend class Parser;
  std::unique_ptr<Value[]> nodes_;
  std::unique_ptr<char[]> decoded_;  // strings that had escapes
};

struct ParseOptions {
  // Refuse numbers whose magnitude overflows a double (payloads are read as
  // doubles); schema numbers keep any magnitude through their text.
  bool finite_numbers = false;
};

// Parses one JSON value (RFC 8259: UTF-8, no comments, no trailing commas)
// with optional surrounding white space. The document views `text`, which
// must outlive it. Failure: the parser's message, for example
// "unexpected character 'x' at offset 3".
Result<Document> ParseJSON(std::string_view text, ParseOptions options = {});

}  // namespace cryptoengine::json

#endif  // CRYPTO_ENGINE_JSON_SCHEMA_DOCUMENT_H_
