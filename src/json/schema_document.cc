#include "json/schema_document.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>
#include <utility>

#include "json/schema_number.h"

namespace cryptoengine::json {

const Value* Value::Find(std::string_view key) const {
  for (const Member& m : members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the well-formed UTF-8 sequence at s[i] (lead byte >= 0x80), or 0.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  auto byte = [&](size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  auto cont = [&](size_t k) { return (byte(k) & 0xC0) == 0x80; };
  unsigned b0 = byte(0);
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

class Parser {
 public:
  Parser(std::string_view text, ParseOptions options)
      : s_(text), options_(options) {}

  Result<Value> Parse() {
    Value root;
    // Containers being filled, outermost first. A container's address is
    // stable while it is on the stack: only the innermost one grows.
    std::vector<Value*> stack;
    Value* target = &root;  // where the next value goes
    for (;;) {
      SkipSpace();
      if (pos_ >= s_.size()) return Error("unexpected end of input");
      char c = s_[pos_];
      bool opened = false;
      switch (c) {
        case '{':
        case '[':
          if (stack.size() >= kMaxNestingDepth) {
            return Error(
                fmt::format("nesting deeper than {} levels at offset {}",
                            kMaxNestingDepth, pos_));
          }
          target->kind = c == '{' ? Kind::kObject : Kind::kArray;
          ++pos_;
          stack.push_back(target);
          opened = true;
          break;
        case '"':
          target->kind = Kind::kString;
          if (auto st = ParseString(target->text); !st) return Fail(st.error());
          break;
        case 't':
        case 'f':
        case 'n':
          if (auto st = ParseLiteral(*target); !st) return Fail(st.error());
          break;
        default:
          if (c == '-' || IsDigit(c)) {
            if (auto st = ParseNumber(*target); !st) return Fail(st.error());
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
          return root;
        }
        Value* container = stack.back();
        SkipSpace();
        if (pos_ >= s_.size()) return Error("unexpected end of input");
        char close = container->kind == Kind::kObject ? '}' : ']';
        if (s_[pos_] == close && first) {
          ++pos_;
          stack.pop_back();
          first = false;
          continue;
        }
        if (!first) {
          if (s_[pos_] == close) {
            ++pos_;
            if (container->kind == Kind::kObject)
              KeepLastOfDuplicates(*container);
            stack.pop_back();
            continue;
          }
          if (s_[pos_] != ',') return Unexpected();
          ++pos_;
        }
        if (container->kind == Kind::kArray) {
          target = &container->items.emplace_back();
        } else {
          SkipSpace();
          if (pos_ >= s_.size()) return Error("unexpected end of input");
          if (s_[pos_] != '"') return Unexpected();
          Member& m = container->members.emplace_back();
          if (auto st = ParseString(m.key); !st) return Fail(st.error());
          SkipSpace();
          if (pos_ >= s_.size()) return Error("unexpected end of input");
          if (s_[pos_] != ':') return Unexpected();
          ++pos_;
          target = &m.value;
        }
        break;
      }
    }
  }

 private:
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

  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }

  Status ParseLiteral(Value& v) {
    std::string_view rest = s_.substr(pos_);
    if (rest.starts_with("true")) {
      v.kind = Kind::kBoolean;
      v.boolean = true;
      pos_ += 4;
    } else if (rest.starts_with("false")) {
      v.kind = Kind::kBoolean;
      pos_ += 5;
    } else if (rest.starts_with("null")) {
      v.kind = Kind::kNull;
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
    v.kind = Kind::kNumber;
    v.text.assign(s_.substr(start, pos_ - start));
    const char* first = v.text.data();
    if (*first == '-') ++first;
    auto [ptr, ec] = std::from_chars(first, v.text.data() + v.text.size(),
                                     v.number, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
      // Tiny magnitudes round to zero; huge ones overflow.
      Decimal d = ToDecimal(v.text);
      bool huge = static_cast<int64_t>(d.digits.size()) + d.exponent > 0;
      if (huge && options_.finite_numbers) {
        return Error(
            fmt::format("number {} out of range at offset {}", v.text, start));
      }
      v.number = huge ? HUGE_VAL : 0.0;
    }
    if (v.text[0] == '-') v.number = -v.number;
    v.exact_double =
        significant <= 15 && std::isfinite(v.number) &&
        (v.number == 0 ? !seen_nonzero : std::fabs(v.number) >= 1e-300);
    return {};
  }

  Status ParseString(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      size_t run = pos_;
      while (pos_ < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      out.append(s_.substr(run, pos_ - run));
      if (pos_ >= s_.size()) return Error("unterminated string");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c < 0x20) return Unexpected();
      if (c >= 0x80) {
        size_t n = Utf8SequenceLength(s_, pos_);
        if (n == 0)
          return Error(fmt::format("invalid UTF-8 at offset {}", pos_));
        out.append(s_.substr(pos_, n));
        pos_ += n;
        continue;
      }
      // Escape sequence.
      if (pos_ + 1 >= s_.size()) return Error("unterminated string");
      char e = s_[pos_ + 1];
      pos_ += 2;
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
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
          AppendUtf8(out, code);
          break;
        }
        default:
          pos_ -= 1;
          return Error(fmt::format("invalid escape at offset {}", pos_ - 1));
      }
    }
  }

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
  // its last occurrence.
  static void KeepLastOfDuplicates(Value& object) {
    auto& members = object.members;
    if (members.size() < 2) return;
    std::vector<uint32_t> order(members.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      return members[a].key < members[b].key;
    });
    std::vector<bool> drop(members.size(), false);
    bool any = false;
    for (size_t i = 0; i + 1 < order.size(); ++i) {
      if (members[order[i]].key == members[order[i + 1]].key) {
        drop[order[i]] = true;
        any = true;
      }
    }
    if (!any) return;
    size_t out = 0;
    for (size_t i = 0; i < members.size(); ++i) {
      if (!drop[i]) {
        if (out != i) members[out] = std::move(members[i]);
        ++out;
      }
    }
    members.resize(out);
  }

  std::string_view s_;
  ParseOptions options_;
  size_t pos_ = 0;
};

}  // namespace

Result<Value> ParseJSON(std::string_view text, ParseOptions options) {
  return Parser(text, options).Parse();
}

}  // namespace cryptoengine::json
