// .env reader: one KEY=VALUE assignment per line.
#include <fmt/format.h>

#include <string>

#include "config/formats.h"

namespace cryptoengine::config {
namespace {

bool IsSpace(char ch) { return ch == ' ' || ch == '\t'; }

// Returns a view into the caller's text, which must stay alive while the view is used.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// What may follow a closing quote: spaces, then nothing or a comment.
bool OnlyComment(std::string_view rest) {
  rest = Trim(rest);
  return rest.empty() || rest[0] == '#';
}

// The value of one assignment, as written after "=".
Result<std::string> Value(std::string_view raw) {
  raw = Trim(raw);
  if (raw.empty()) return std::string();
  if (raw[0] == '\'') {
    // Nothing is escaped inside single quotes, so the next one closes the value and the value
    // itself cannot contain one.
    const size_t close = raw.find('\'', 1);
    if (close == std::string_view::npos) return Fail("unterminated quote");
    if (!OnlyComment(raw.substr(close + 1))) {
      return Fail("unexpected text after the closing quote");
    }
    return std::string(raw.substr(1, close - 1));
  }
  if (raw[0] == '"') {
    std::string value;
    for (size_t i = 1; i < raw.size(); ++i) {
      const char ch = raw[i];
      if (ch == '"') {
        if (!OnlyComment(raw.substr(i + 1))) {
          return Fail("unexpected text after the closing quote");
        }
        return value;
      }
      if (ch == '\\' && i + 1 < raw.size()) {
        const char escaped = raw[++i];
        switch (escaped) {
          case 'n':
            value.push_back('\n');
            break;
          case 'r':
            value.push_back('\r');
            break;
          case 't':
            value.push_back('\t');
            break;
          default:
            value.push_back(escaped);
            break;
        }
        continue;
      }
      value.push_back(ch);
    }
    return Fail("unterminated quote");
  }
  // Unquoted: a "#" after a space starts a comment.
  for (size_t i = 1; i < raw.size(); ++i) {
    // The space is required: "a#b" stays whole, while "a #b" gives "a".
    if (raw[i] == '#' && IsSpace(raw[i - 1])) {
      return std::string(Trim(raw.substr(0, i)));
    }
  }
  return std::string(raw);
}

}  // namespace

Result<Node> ParseDotenv(std::string_view text) {
  Node root = Node::Map();
  TreeLimits limits;
  size_t line_number = 0;
  while (!text.empty()) {
    ++line_number;
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Files with CRLF line ends leave a '\r' here. IsSpace does not count it, so Trim would keep
    // it in the value.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    // The space after "export" tells the prefix from a key that begins with it, such as
    // "exported=1". The size is tested first because line[6] must exist.
    if (line.starts_with("export") && line.size() > 6 && IsSpace(line[6])) {
      line = Trim(line.substr(6));
    }
    // The first "=" splits the line, so "A=b=c" gives A the value "b=c". A line without "=" gets
    // an empty key and fails below, before equals + 1 is used.
    const size_t equals = line.find('=');
    const std::string_view key =
        Trim(line.substr(0, equals == std::string_view::npos ? 0 : equals));
    if (key.empty() || key.find_first_of(" \t") != std::string_view::npos) {
      return Fail(fmt::format("line {}: expected KEY=VALUE", line_number));
    }
    Result<std::string> value = Value(line.substr(equals + 1));
    if (!value) {
      return Fail(
          fmt::format("line {}: {}", line_number, value.error().message()));
    }
    // A dotted key creates one level per segment, hence KeyLevels rather than a fixed depth of 1.
    if (Status admitted = limits.Admit(KeyLevels(key)); !admitted) {
      return Fail(admitted.error());
    }
    // When a key occurs twice, the later line replaces the earlier value.
    SetKey(root, key, Node::Text(std::move(*value)));
  }
  return root;
}

}  // namespace cryptoengine::config
