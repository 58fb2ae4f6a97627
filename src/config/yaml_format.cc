// YAML reader over yaml-cpp, whose parser bounds its own recursion.
#include <fmt/format.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <exception>
#include <limits>
#include <string>

#include "config/formats.h"
#include "config/numbers.h"

namespace cryptoengine::config {
namespace {

// Unlike std::isdigit, this ignores the locale and is defined for negative char values, so bytes
// of UTF-8 text can be passed directly.
bool IsDigit(char ch) { return ch >= '0' && ch <= '9'; }

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool LooksLikeFloat(std::string_view s) {
  size_t i = 0;
  // Moves i past a run of digits and returns its length, so zero means that none stood there.
  auto digits = [&] {
    const size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      // Digits after the dot are optional once some came before it, so "1." passes, whereas "."
      // alone is refused above.
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (digits() == 0) return false;
  }
  // Leftover text refuses the match: in "1.2.3" the scan stops at index 3 of 5.
  return i == s.size();
}

// A plain (unquoted, untagged) scalar: null, boolean, integer, float or text.
Node ResolvePlain(const std::string& text) {
  // The empty test also guards the read of text[0] further down.
  if (text.empty() || text == "~" || text == "null" || text == "Null" ||
      text == "NULL") {
    return Node{};
  }
  if (text == "true" || text == "True" || text == "TRUE")
    return Node::Bool(true);
  if (text == "false" || text == "False" || text == "FALSE") {
    return Node::Bool(false);
  }
  if (text == ".inf" || text == ".Inf" || text == ".INF" || text == "+.inf" ||
      text == "+.Inf" || text == "+.INF") {
    return Node::Float(std::numeric_limits<double>::infinity());
  }
  if (text == "-.inf" || text == "-.Inf" || text == "-.INF") {
    return Node::Float(-std::numeric_limits<double>::infinity());
  }
  if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    return Node::Float(std::numeric_limits<double>::quiet_NaN());
  }
  // Text with any other first character is settled here, before underscores are dropped; otherwise
  // "_1" would turn into the integer 1.
  if (std::string_view("+-.0123456789").find(text[0]) ==
      std::string_view::npos) {
    return Node::Text(text);
  }
  // Underscores are dropped for the number tests only: "1_000" is tried as 1000, while text that
  // fits no number is returned as written.
  std::string plain;
  for (const char ch : text) {
    if (ch != '_') plain.push_back(ch);
  }
  // Both integer tests come before the float test, whose grammar also accepts plain digits and
  // would turn "12" into a double.
  if (const auto value = ParseSigned(plain)) {
    return Node::Int(fmt::format("{}", *value));
  }
  if (const auto value =
          ParseUnsigned(plain, std::numeric_limits<uint64_t>::max())) {
    return Node::Int(fmt::format("{}", *value));
  }
  if (LooksLikeFloat(plain)) {
    if (const auto value = ParseFloat(plain)) return Node::Float(*value);
  }
  return Node::Text(text);
}

Node Scalar(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  // "!" marks quoted and block scalars; "?" plain ones.
  if (tag == "!" || tag == "tag:yaml.org,2002:str") {
    return Node::Text(node.Scalar());
  }
  // Other explicit tags do not force a type: a value tagged !!int is still judged by its
  // characters.
  return ResolvePlain(node.Scalar());
}

// Depth-bounded by `limits`, which also stops alias cycles.
Result<Node> Convert(const YAML::Node& node, int depth, TreeLimits& limits) {
  // Each node passes through Admit before its children are visited, and an aliased node does so
  // again on every visit.
  if (Status admitted = limits.Admit(depth); !admitted) {
    return Fail(admitted.error());
  }
  switch (node.Type()) {
    case YAML::NodeType::Scalar:
      return Scalar(node);
    case YAML::NodeType::Sequence: {
      Node list = Node::List();
      for (const YAML::Node& item : node) {
        Result<Node> value = Convert(item, depth + 1, limits);
        if (!value) return value;
        list.items.push_back(std::move(*value));
      }
      return list;
    }
    case YAML::NodeType::Map: {
      Node map = Node::Map();
      for (const auto& entry : node) {
        // A key that is not a scalar cannot name a field.
        if (!entry.first.IsScalar()) continue;
        const std::string& key = entry.first.Scalar();
        // Depth grows by KeyLevels(key) here, not by the fixed 1 used for sequence items.
        Result<Node> value =
            Convert(entry.second, depth + KeyLevels(key), limits);
        if (!value) return value;
        SetKey(map, key, std::move(*value));
      }
      return map;
    }
    default:
      return Node{};
  }
}

}  // namespace

Result<Node> ParseYaml(std::string_view text) {
  try {
    const YAML::Node document = YAML::Load(std::string(text));
    // An empty document loads as null and becomes an empty mapping; the IsMap test below would
    // refuse it.
    if (document.IsNull()) return Node::Map();
    if (!document.IsMap()) return Fail("the document is not a mapping");
    // One TreeLimits is passed by reference through the whole recursion, so all branches share its
    // state.
    TreeLimits limits;
    return Convert(document, 0, limits);
  } catch (const YAML::DeepRecursion& e) {
    // DeepRecursion derives from std::exception, so its handler must come first. Marks count from
    // zero, hence the + 1.
    return Fail(fmt::format(
        "yaml-cpp: error at line {}, column {}: values nested too deeply",
        e.mark.line + 1, e.mark.column + 1));
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace cryptoengine::config
