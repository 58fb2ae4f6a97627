#include "json/value_reader.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "json/string_escape.h"

namespace cryptoengine::json {
namespace {

bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// Bytes that end a scalar's run.
bool EndsScalar(char c) {
  switch (c) {
    case ',':
    case ':':
    case '[':
    case ']':
    case '{':
    case '}':
    case '"':
      return true;
    default:
      return IsBlank(c);
  }
}

// Bytes that cannot start a value.
bool StartsNoValue(char c) {
  return c == ',' || c == ':' || c == ']' || c == '}';
}

size_t SkipBlanksAndCommas(std::string_view text, size_t pos) {
  while (pos < text.size() && (IsBlank(text[pos]) || text[pos] == ',')) ++pos;
  return pos;
}

bool IsInteger(std::string_view number) {
  if (!number.empty() && number.front() == '-') number.remove_prefix(1);
  if (number.empty()) return false;
  for (char c : number) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A number with a fraction or exponent in shortest round-trip decimal without
// exponent, into `scratch`; the number as written when it does not parse in
// full or is out of range.
std::string_view FormatNumber(std::string_view number, std::string& scratch) {
  double value;
  const char* end = number.data() + number.size();
  auto [parsed, error] = std::from_chars(number.data(), end, value);
  if (error != std::errc() || parsed != end || !std::isfinite(value)) {
    return number;
  }
  // The longest fixed form of a finite double: "-0." and 324 more digits.
  char digits[400];
  auto [written, overflow] = std::to_chars(digits, digits + sizeof digits,
                                           value, std::chars_format::fixed);
  if (overflow != std::errc()) return number;
  scratch.assign(digits, written);
  return scratch;
}

}  // namespace

size_t SkipBlanks(std::string_view text, size_t pos) {
  while (pos < text.size() && IsBlank(text[pos])) ++pos;
  return pos;
}

size_t SkipToClose(std::string_view text, size_t pos, size_t depth) {
  const size_t n = text.size();
  while (pos < n) {
    switch (text[pos]) {
      case '"': {
        size_t close = FindClosingQuote(text, pos + 1);
        if (close == std::string_view::npos) return kUnclosed;
        pos = close;
        break;
      }
      case '[':
      case '{':
        ++depth;
        break;
      case ']':
      case '}':
        if (--depth == 0) return pos + 1;
        break;
      default:
        break;
    }
    ++pos;
  }
  return kUnclosed;
}

size_t ValueEnd(std::string_view text, size_t pos) {
  switch (text[pos]) {
    case '"': {
      size_t close = FindClosingQuote(text, pos + 1);
      return close == std::string_view::npos ? kUnclosed : close + 1;
    }
    case '[':
    case '{':
      return SkipToClose(text, pos + 1, 1);
    default:
      do {
        ++pos;
      } while (pos < text.size() && !EndsScalar(text[pos]));
      return pos;
  }
}

Step NextMember(std::string_view text, size_t pos) {
  constexpr Step kMalformed{Step::kMalformed, 0, {}};
  pos = SkipBlanksAndCommas(text, pos);
  if (pos == text.size()) return kMalformed;
  if (text[pos] == '}') return {Step::kEnd, pos + 1, {}};
  if (text[pos] != '"') return kMalformed;
  size_t close = FindClosingQuote(text, pos + 1);
  if (close == std::string_view::npos) return kMalformed;
  std::string_view key = text.substr(pos + 1, close - pos - 1);
  pos = SkipBlanks(text, close + 1);
  if (pos == text.size() || text[pos] != ':') return kMalformed;
  pos = SkipBlanks(text, pos + 1);
  if (pos == text.size() || StartsNoValue(text[pos])) return kMalformed;
  return {Step::kItem, pos, key};
}

Step NextElement(std::string_view text, size_t pos) {
  pos = SkipBlanksAndCommas(text, pos);
  if (pos == text.size()) return {Step::kMalformed, 0, {}};
  if (text[pos] == ']') return {Step::kEnd, pos + 1, {}};
  if (StartsNoValue(text[pos])) return {Step::kMalformed, 0, {}};
  return {Step::kItem, pos, {}};
}

bool KeyEquals(std::string_view raw, std::string_view name,
               std::string& scratch) {
  if (std::memchr(raw.data(), '\\', raw.size()) == nullptr) return raw == name;
  return UnescapeBytes(raw, scratch) == name;
}

std::optional<std::string_view> FindMember(std::string_view text,
                                           std::string_view name) {
  if (text.empty() || text.front() != '{') return std::nullopt;
  std::string scratch;
  size_t pos = 1;
  for (;;) {
    Step step = NextMember(text, pos);
    if (step.kind != Step::kItem) return std::nullopt;
    pos = ValueEnd(text, step.pos);
    if (pos == kUnclosed) return std::nullopt;
    if (KeyEquals(step.key, name, scratch)) {
      return text.substr(step.pos, pos - step.pos);
    }
  }
}

std::string_view StringForm(std::string_view value, std::string& scratch) {
  if (value.empty()) return value;
  switch (value.front()) {
    case '"': {
      std::string_view body = value.substr(1);
      if (!body.empty() && body.back() == '"') body.remove_suffix(1);
      return UnescapeBytes(body, scratch);
    }
    case '[':
    case '{':
    case 't':
    case 'f':
      return value;
    case 'n':
      return value == "null" ? std::string_view() : value;
    default:
      return IsInteger(value) ? value : FormatNumber(value, scratch);
  }
}

}  // namespace cryptoengine::json
