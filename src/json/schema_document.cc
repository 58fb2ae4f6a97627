/*
 * Turns JSON text into a flat array of nodes and answers value and member lookups on that array.
 * ParseJSON hands the text to a Parser whose main loop reserves a node, fills it from the text,
 * then closes finished containers and moves past the comma or key before the next value. A
 * container's span is known once its closing bracket is read, and the iterators, Item and Find
 * rely on it to step over whole subtrees. Number nodes keep their spelling, so the parser and
 * Value::number() share one conversion to double. The first error ends the parse and the partly
 * built document is not returned.
 */
#include "json/schema_document.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "json/schema_number.h"

namespace cryptoengine::json {
namespace {

// The nearest double of a JSON number text; `huge` tells whether its
// magnitude overflows (the double is then infinite).
double NearestDouble(std::string_view text, bool& huge) {
  // Expects a non-empty number spelling that already follows the JSON grammar, since the first
  // character is read without a check. The sign is stripped here and put back at the end, so "-0"
  // gives negative zero.
  const char* first = text.data();
  const char* last = text.data() + text.size();
  bool negative = *first == '-';
  if (negative) ++first;
  double d = 0;
  huge = false;
  // Integers of up to 15 digits are exact doubles: no need for from_chars.
  if (last - first <= 15 &&
      std::all_of(first, last, [](char c) { return c >= '0' && c <= '9'; })) {
    int64_t n = 0;
    for (const char* p = first; p != last; ++p) n = n * 10 + (*p - '0');
    d = static_cast<double>(n);
    return negative ? -d : d;
  }
  auto [ptr, ec] = std::from_chars(first, last, d, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Tiny magnitudes round to zero; huge ones overflow.
    Decimal dec = ToDecimal(text);
    // Digit count plus exponent places the leading digit relative to the decimal point, which
    // separates the two out-of-range cases. With one digit and exponent 400 the sum is 401, so the
    // number is huge; with exponent -400 it is -399, so the result is zero.
    huge = static_cast<int64_t>(dec.digits.size()) + dec.exponent > 0;
    d = huge ? HUGE_VAL : 0.0;
  }
  return negative ? -d : d;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes the UTF-8 form of `cp` at `out`; returns the end of what it wrote.
char* PutUtf8(char* out, uint32_t cp) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// Length of the well-formed UTF-8 sequence at s[i] (lead byte >= 0x80), or 0.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  // Reads past the end give 0, which is not a continuation byte, so a sequence cut off by the end
  // of the text is rejected without separate length checks.
  auto byte = [&](size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  auto cont = [&](size_t k) { return (byte(k) & 0xC0) == 0x80; };
  unsigned b0 = byte(0);
  // Lead bytes 0xC0 and 0xC1 could only start overlong forms, so the range begins at 0xC2. They
  // fall through to the final return 0, as does a stray continuation byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    unsigned b1 = byte(1);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;   // overlong
    if (b0 == 0xED && b1 >= 0xA0) return 0;  // surrogate
    return cont(1) && cont(2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned b1 = byte(1);
    if (b0 == 0xF0 && b1 < 0x90) return 0;   // overlong
    if (b0 == 0xF4 && b1 >= 0x90) return 0;  // above U+10FFFF
    return cont(1) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

}  // namespace

Value Value::String(std::string_view text) {
  return Value(text, Kind::kString);
}

double Value::number() const {
  bool huge;
  return kind_ == Kind::kNumber ? NearestDouble(text(), huge) : 0;
}

const Value* Value::Item(size_t index) const {
  if (kind_ != Kind::kArray || index >= size_) return nullptr;
  // Without containers among the items, each takes one node.
  if (span_ == size_ + 1u) return this + 1 + index;
  // Items differ in node count here, so the walk goes from sibling to sibling by span. For [[1],2]
  // the size is 2 but the span is 4, and index 1 is found at node 3, not node 2.
  auto it = items().begin();
  std::advance(it, index);
  return &*it;
}

// Linear in the number of members. The iterator skips overridden keys, so at most one member can
// match. The returned pointer outlives the loop's temporary Member because that holds a reference
// to the node itself.
const Value* Value::Find(std::string_view key) const {
  for (Member m : members()) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// Holds the state of a single parse. Parse() moves the document out on success, so a Parser must
// not be used for a second run.
class Parser {
 public:
  Parser(std::string_view text, ParseOptions options)
      : s_(text), options_(options) {}

  Result<Document> Parse() {
    // Node sizes and the indices on the container stack are 32-bit, so the text length has to fit
    // in that type.
    if (s_.size() >= std::numeric_limits<uint32_t>::max()) {
      return Error("document larger than 4 GiB");
    }
    // Each node starts at a byte of its own, so this many always do. A
    // valid text fills at most half of them (every value but the first
    // takes two bytes: itself and a separator, or both brackets), and the
    // rest are never touched.
    doc_.nodes_ = std::make_unique_for_overwrite<Value[]>(s_.size() + 2);
    std::vector<uint32_t> stack;  // open containers, outermost first
    for (;;) {
      SkipSpace();
      if (pos_ >= s_.size()) return Error("unexpected end of input");
      char c = s_[pos_];
      // The node is taken before the value's kind is known, which keeps nodes in document order.
      // The reference stays valid while children are added because the array never grows.
      Value& target = NewNode();
      bool opened = false;
      switch (c) {
        case '{':
        case '[':
          // Checked before the push, so containers up to kMaxNestingDepth are accepted and the
          // next one is refused.
          if (stack.size() >= kMaxNestingDepth) {
            return Error(
                fmt::format("nesting deeper than {} levels at offset {}",
                            kMaxNestingDepth, pos_));
          }
          target.kind_ = c == '{' ? Kind::kObject : Kind::kArray;
          target.size_ = 0;
          // The span shares storage with the character pointer, so it is meaningful just for
          // containers. It is provisional until the closing bracket is read.
          target.span_ = 1;
          ++pos_;
          stack.push_back(static_cast<uint32_t>(count_ - 1));
          opened = true;
          break;
        case '"':
          if (auto st = ParseString(target); !st) return Fail(st.error());
          break;
        case 't':
        case 'f':
        case 'n':
          if (auto st = ParseLiteral(target); !st) return Fail(st.error());
          break;
        default:
          if (c == '-' || IsDigit(c)) {
            if (auto st = ParseNumber(target); !st) return Fail(st.error());
          } else {
            return Unexpected();
          }
      }
      // Find the slot for the next value, closing finished containers.
      bool first = opened;
      for (;;) {
        if (stack.empty()) {
          SkipSpace();
          if (pos_ != s_.size()) {
            return Error(fmt::format(
                "unexpected data after the value at offset {}", pos_));
          }
          return std::move(doc_);
        }
        Value& container = doc_.nodes_[stack.back()];
        SkipSpace();
        if (pos_ >= s_.size()) return Error("unexpected end of input");
        char close = container.kind_ == Kind::kObject ? '}' : ']';
        if (s_[pos_] == close) {
          ++pos_;
          // The nodes taken since the container's own index are exactly its subtree. For [1,2] at
          // index 0, count_ is 3, so the span is 3. This must precede KeepLastOfDuplicates, which
          // uses the span as its end.
          container.span_ = count_ - stack.back();
          if (container.kind_ == Kind::kObject) KeepLastOfDuplicates(container);
          stack.pop_back();
          first = false;
          continue;
        }
        if (!first) {
          if (s_[pos_] != ',') return Unexpected();
          ++pos_;
        }
        // Counted before the child is read; if no value follows, as in "[1,]", the parse fails and
        // the count is never seen. For objects this counts members, not nodes.
        ++container.size_;
        if (container.kind_ == Kind::kObject) {
          SkipSpace();
          if (pos_ >= s_.size()) return Error("unexpected end of input");
          if (s_[pos_] != '"') return Unexpected();
          // A key gets its own node directly before its value's node. Iterators depend on this
          // layout when they read at_[1] as the value and advance by one plus its span.
          if (auto st = ParseString(NewNode()); !st) return Fail(st.error());
          SkipSpace();
          if (pos_ >= s_.size()) return Error("unexpected end of input");
          if (s_[pos_] != ':') return Unexpected();
          ++pos_;
        }
        break;
      }
    }
  }

 private:
  // This name hides the error type inside the class, hence the qualified cryptoengine::Error in
  // the return type.
  static std::unexpected<cryptoengine::Error> Error(std::string message) {
    return Fail(std::move(message));
  }

  std::unexpected<cryptoengine::Error> Unexpected() const {
    if (pos_ >= s_.size()) return Error("unexpected end of input");
    unsigned char c = static_cast<unsigned char>(s_[pos_]);
    if (c >= 0x20 && c < 0x7F) {
      return Error(fmt::format("unexpected character '{}' at offset {}",
                               static_cast<char>(c), pos_));
    }
    return Error(fmt::format("unexpected byte 0x{:02x} at offset {}", c, pos_));
  }

  // The array is allocated uninitialized, so flags are cleared here because later code ORs bits
  // into them. The other fields are left to whoever fills the node.
  Value& NewNode() {
    Value& v = doc_.nodes_[count_++];
    v.flags_ = 0;
    return v;
  }

  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }

  // Matches a prefix only; in "truex" the leftover character is refused by the main loop, which
  // expects a separator, a closing bracket or the end. The null pointer and zero size make text()
  // empty for literals.
  Status ParseLiteral(Value& v) {
    std::string_view rest = s_.substr(pos_);
    v.chars_ = nullptr;
    v.size_ = 0;
    if (rest.starts_with("true")) {
      v.kind_ = Kind::kBoolean;
      v.flags_ = Value::kTrue;
      pos_ += 4;
    } else if (rest.starts_with("false")) {
      v.kind_ = Kind::kBoolean;
      pos_ += 5;
    } else if (rest.starts_with("null")) {
      v.kind_ = Kind::kNull;
      pos_ += 4;
    } else {
      return Unexpected();
    }
    return {};
  }

  Status ParseNumber(Value& v) {
    size_t start = pos_;
    size_t significant = 0;  // digits from the first non-zero one
    bool seen_nonzero = false;
    // Shared by the integer and fraction parts, so the significant count runs across the point.
    // "0.00120" counts 3: the leading zeros are skipped but the trailing zero is included. Returns
    // false when no digit was read.
    auto digits = [&] {
      size_t begin = pos_;
      while (pos_ < s_.size() && IsDigit(s_[pos_])) {
        if (s_[pos_] != '0') seen_nonzero = true;
        if (seen_nonzero) ++significant;
        ++pos_;
      }
      return pos_ > begin;
    };
    if (s_[pos_] == '-') ++pos_;
    // A leading zero stands alone, so in "01" the 1 is left over and the main loop refuses it.
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return Unexpected();
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digits()) return Unexpected();
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      size_t begin = pos_;
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
      if (pos_ == begin) return Unexpected();
    }
    std::string_view text = s_.substr(start, pos_ - start);
    bool huge;
    double number = NearestDouble(text, huge);
    if (huge && options_.finite_numbers) {
      return Error(
          fmt::format("number {} out of range at offset {}", text, start));
    }
    v.kind_ = Kind::kNumber;
    v.chars_ = text.data();
    v.size_ = static_cast<uint32_t>(text.size());
    // A non-zero text that rounds to zero, such as 1e-400, is not exact, and the lower bound keeps
    // out the subnormal range, where precision drops. 1.50e2 has 3 significant digits and
    // qualifies; a 30-digit integer does not.
    bool exact = significant <= 15 && std::isfinite(number) &&
                 (number == 0 ? !seen_nonzero : std::fabs(number) >= 1e-300);
    if (exact) v.flags_ |= Value::kExactDouble;
    return {};
  }

  // Reads a string; it views the text unless it has escapes, which are
  // decoded into the document's own buffer (never longer than the text).
  Status ParseString(Value& v) {
    ++pos_;  // opening quote
    size_t start = pos_;
    char* begin = nullptr;  // the decoded form, once an escape needs one
    char* out = nullptr;
    // Does nothing until a decode buffer is in use, so strings without escapes are scanned but not
    // copied.
    auto put = [&](std::string_view piece) {
      if (out != nullptr) {
        std::memcpy(out, piece.data(), piece.size());
        out += piece.size();
      }
    };
    for (;;) {
      size_t run = pos_;
      while (pos_ < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      put(s_.substr(run, pos_ - run));
      if (pos_ >= s_.size()) return Error("unterminated string");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        v.kind_ = Kind::kString;
        // pos_ is already past the closing quote, hence the extra 1 in the length. In the decoded
        // case decoded_used_ moves forward so the next escaped string starts after this one.
        if (begin == nullptr) {
          v.chars_ = s_.data() + start;
          v.size_ = static_cast<uint32_t>(pos_ - 1 - start);
        } else {
          v.chars_ = begin;
          v.size_ = static_cast<uint32_t>(out - begin);
          decoded_used_ += v.size_;
        }
        return {};
      }
      if (c < 0x20) return Unexpected();
      if (c >= 0x80) {
        size_t n = Utf8SequenceLength(s_, pos_);
        if (n == 0)
          return Error(fmt::format("invalid UTF-8 at offset {}", pos_));
        put(s_.substr(pos_, n));
        pos_ += n;
        continue;
      }
      // Escape sequence.
      if (begin == nullptr) {
        if (!doc_.decoded_) {
          doc_.decoded_ = std::make_unique_for_overwrite<char[]>(s_.size());
        }
        begin = out = doc_.decoded_.get() + decoded_used_;
        // Copies what was scanned before the first escape. It has to follow the assignment of out,
        // since put ignores its input while out is null.
        put(s_.substr(start, pos_ - start));
      }
      if (pos_ + 1 >= s_.size()) return Error("unterminated string");
      char e = s_[pos_ + 1];
      pos_ += 2;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          *out++ = e;
          break;
        case 'b':
          *out++ = '\b';
          break;
        case 'f':
          *out++ = '\f';
          break;
        case 'n':
          *out++ = '\n';
          break;
        case 'r':
          *out++ = '\r';
          break;
        case 't':
          *out++ = '\t';
          break;
        case 'u': {
          auto cp = ParseHex4();
          if (!cp) return std::unexpected(cp.error());
          uint32_t code = *cp;
          if (code >= 0xD800 && code <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
            size_t save = pos_;
            pos_ += 2;
            auto low = ParseHex4();
            if (!low) return std::unexpected(low.error());
            if (*low >= 0xDC00 && *low <= 0xDFFF) {
              code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
            } else {
              pos_ = save;
            }
          }
          // A lone surrogate cannot be written as UTF-8: it reads as U+FFFD.
          if (code >= 0xD800 && code <= 0xDFFF) code = 0xFFFD;
          out = PutUtf8(out, code);
          break;
        }
        default:
          // pos_ is two past the backslash here, so the reported offset is that of the backslash.
          pos_ -= 1;
          return Error(fmt::format("invalid escape at offset {}", pos_ - 1));
      }
    }
  }

  // Expects pos_ at the first digit and consumes exactly four. On failure pos_ stays at the
  // offending byte, or at the end of a text that is cut short, and is the offset reported.
  Result<uint32_t> ParseHex4() {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      int h = pos_ < s_.size() ? HexValue(s_[pos_]) : -1;
      if (h < 0)
        return Error(fmt::format("invalid \\u escape at offset {}", pos_));
      value = value * 16 + h;
      ++pos_;
    }
    return value;
  }

  // Keeps the last value of a key written more than once, at the place of
  // its last occurrence: earlier keys of that name are marked overridden.
  void KeepLastOfDuplicates(Value& object) {
    if (object.size_ < 2) return;
    keys_.clear();
    for (const Value* key = &object + 1; key != &object + object.span_;
         key += 1 + key[1].Span()) {
      keys_.push_back(key);
    }
    // The sort must be stable: equal keys stay in document order, so the last of each run is the
    // one written last.
    std::stable_sort(
        keys_.begin(), keys_.end(),
        [](const Value* a, const Value* b) { return a->text() < b->text(); });
    // Each key with an equal successor is marked. For keys a, b, a the order becomes a, a, b; the
    // first a is marked and the size drops from 3 to 2. The span stays unchanged because the nodes
    // remain in place, and the size cannot reach 0 since the last of a run is kept.
    for (size_t i = 0; i + 1 < keys_.size(); ++i) {
      if (keys_[i]->text() == keys_[i + 1]->text()) {
        const_cast<Value*>(keys_[i])->flags_ |= Value::kOverridden;
        --object.size_;
      }
    }
  }

  std::string_view s_;
  ParseOptions options_;
  size_t pos_ = 0;
  Document doc_;
  size_t count_ = 0;                // nodes written
  size_t decoded_used_ = 0;         // bytes of doc_.decoded_ in use
  std::vector<const Value*> keys_;  // scratch for KeepLastOfDuplicates
};

// Each call builds its own Parser, so calls share no parsing state.
Result<Document> ParseJSON(std::string_view text, ParseOptions options) {
  return Parser(text, options).Parse();
}

}  // namespace cryptoengine::json
