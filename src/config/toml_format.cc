// TOML reader over toml++. Its parser bounds nesting of arrays and inline
// tables (TOML_MAX_NESTED_VALUES) but recurses once per part of a dotted key
// ("a.b.c"), so a long enough key overflows the stack; a pre-scan refuses
// lines with absurdly many dots before toml++ sees them.
#include <fmt/format.h>
#include <toml++/toml.h>

#include <exception>
#include <sstream>
#include <string>

#include "config/formats.h"

namespace cryptoengine::config {
namespace {

// More dots than this on one line, outside strings and comments, is refused.
// Keys can only nest through dots written on one line (headers, dotted keys,
// single-line inline tables), so this bounds toml++'s recursion.
constexpr int kMaxDotsPerLine = 1000;

// The end of the string that opens at `text[i]` (a quote), or the end of the
// line for an unterminated one-line string.
size_t SkipString(std::string_view text, size_t i) {
  const char quote = text[i];
  const bool escapes = quote == '"';
  const std::string_view triple = escapes ? "\"\"\"" : "'''";
  if (text.substr(i, 3) == triple) {
    for (size_t j = i + 3; j < text.size(); ++j) {
      if (escapes && text[j] == '\\') {
        ++j;
        continue;
      }
      if (text.substr(j, 3) == triple) {
        j += 3;
        // Up to two more quotes belong to the content.
        for (int extra = 0; extra < 2 && j < text.size() && text[j] == quote;
             ++extra) {
          ++j;
        }
        return j;
      }
    }
    return text.size();
  }
  for (size_t j = i + 1; j < text.size(); ++j) {
    if (escapes && text[j] == '\\') {
      ++j;
      continue;
    }
    if (text[j] == quote) return j + 1;
    if (text[j] == '\n') return j;
  }
  return text.size();
}

Status CheckKeyNesting(std::string_view text) {
  int line = 1;
  int dots = 0;
  for (size_t i = 0; i < text.size();) {
    const char ch = text[i];
    if (ch == '"' || ch == '\'') {
      const size_t end = SkipString(text, i);
      for (; i < end; ++i) {
        if (text[i] == '\n') {
          ++line;
          dots = 0;
        }
      }
      continue;
    }
    if (ch == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    if (ch == '\n') {
      ++line;
      dots = 0;
    } else if (ch == '.' && ++dots > kMaxDotsPerLine) {
      return Fail(
          fmt::format("line {}: more than {} dots (keys nested too deeply)",
                      line, kMaxDotsPerLine));
    }
    ++i;
  }
  return {};
}

// Depth-bounded by `limits`.
Result<Node> Convert(const toml::node& value, int depth, TreeLimits& limits) {
  if (Status admitted = limits.Admit(depth); !admitted) {
    return Fail(admitted.error());
  }
  if (const toml::table* table = value.as_table()) {
    Node map = Node::Map();
    for (const auto& [key, child_value] : *table) {
      Result<Node> child =
          Convert(child_value, depth + KeyLevels(key.str()), limits);
      if (!child) return child;
      SetKey(map, key.str(), std::move(*child));
    }
    return map;
  }
  if (const toml::array* array = value.as_array()) {
    Node list = Node::List();
    for (const toml::node& item : *array) {
      Result<Node> child = Convert(item, depth + 1, limits);
      if (!child) return child;
      list.items.push_back(std::move(*child));
    }
    return list;
  }
  if (const auto* text = value.as_string()) return Node::Text(text->get());
  if (const auto* integer = value.as_integer()) {
    return Node::Int(fmt::format("{}", integer->get()));
  }
  if (const auto* number = value.as_floating_point()) {
    return Node::Float(number->get());
  }
  if (const auto* flag = value.as_boolean()) return Node::Bool(flag->get());
  // Dates and times keep their TOML spelling.
  std::ostringstream spelled;
  value.visit([&](const auto& leaf) { spelled << leaf; });
  return Node::Text(spelled.str());
}

}  // namespace

Result<Node> ParseToml(std::string_view text) {
  if (Status checked = CheckKeyNesting(text); !checked) {
    return Fail(checked.error());
  }
  try {
    const toml::table document = toml::parse(text);
    TreeLimits limits;
    return Convert(document, 0, limits);
  } catch (const toml::parse_error& e) {
    return Fail(fmt::format("{} (line {}, column {})", e.description(),
                            e.source().begin.line, e.source().begin.column));
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace cryptoengine::config
