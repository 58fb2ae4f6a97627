// JSON reader over simdjson's DOM, whose parser bounds nesting (1024).
#include <fmt/format.h>
#include <simdjson.h>

#include <string>

#include "config/formats.h"

namespace cryptoengine::config {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// Depth-bounded by `limits`.
Result<Node> Convert(element value, int depth, TreeLimits& limits) {
  // Runs before anything is built for the value, so recursion stops as soon as a limit is passed.
  // Containers count as values too.
  if (Status admitted = limits.Admit(depth); !admitted) {
    return Fail(admitted.error());
  }
  switch (value.type()) {
    case element_type::OBJECT: {
      Node map = Node::Map();
      const simdjson::dom::object object = value.get_object().value_unsafe();
      for (const auto field : object) {
        // A dotted key becomes nested maps in SetKey, so its value sits deeper than the JSON
        // shows: under "a.b" at the root it has depth 2, not 1.
        Result<Node> child =
            Convert(field.value, depth + KeyLevels(field.key), limits);
        if (!child) return child;
        // A repeated key reaches SetKey again, and the later value wins.
        SetKey(map, field.key, std::move(*child));
      }
      return map;
    }
    case element_type::ARRAY: {
      Node list = Node::List();
      const simdjson::dom::array array = value.get_array().value_unsafe();
      for (const element item : array) {
        Result<Node> child = Convert(item, depth + 1, limits);
        if (!child) return child;
        list.items.push_back(std::move(*child));
      }
      return list;
    }
    case element_type::STRING:
      return Node::Text(std::string(value.get_string().value_unsafe()));
    case element_type::INT64:
      // Integers are kept as decimal text, which holds the signed and the unsigned 64-bit range
      // without rounding.
      return Node::Int(fmt::format("{}", value.get_int64().value_unsafe()));
    case element_type::UINT64:
      return Node::Int(fmt::format("{}", value.get_uint64().value_unsafe()));
    case element_type::DOUBLE:
      return Node::Float(value.get_double().value_unsafe());
    case element_type::BOOL:
      return Node::Bool(value.get_bool().value_unsafe());
    case element_type::NULL_VALUE:
      return Node{};
  }
  return Node{};
}

}  // namespace

Result<Node> ParseJson(std::string_view text) {
  // The parser owns the parsed document that `root` points into, so it has to live until Convert
  // has copied everything out.
  simdjson::dom::parser parser;
  // simdjson reads past the end of its input, so the text is copied into a buffer with spare
  // bytes.
  const simdjson::padded_string padded(text);
  element root;
  if (const auto error = parser.parse(padded).get(root); error) {
    return Fail(simdjson::error_message(error));
  }
  // A document that is just null counts as empty.
  if (root.is_null()) return Node::Map();
  if (!root.is_object()) return Fail("the document is not an object");
  TreeLimits limits;
  return Convert(root, 0, limits);
}

}  // namespace cryptoengine::config
