// TOML reader over toml++, whose parser bounds nesting of arrays and inline
// tables (TOML_MAX_NESTED_VALUES).
#include <fmt/format.h>
#include <toml++/toml.h>

#include <exception>
#include <sstream>
#include <string>

#include "config/formats.h"

namespace cryptoengine::config {
namespace {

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
