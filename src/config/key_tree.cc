/*
 * Builds and edits the tree that the file readers fill and the decoder reads. SetKey stores values
 * under lower-case keys, splitting dotted ones into nested maps, and Find expects that same lower
 * case. Readers pass each value through one TreeLimits first, with KeyLevels giving the depth a
 * key adds. ApplyEnvOverrides then replaces leaves of the finished tree.
 */
#include "config/key_tree.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "config/ascii.h"

namespace cryptoengine::config {

namespace {

Node Scalar(Node::Kind kind, std::string text) {
  Node node;
  node.kind = kind;
  node.text = std::move(text);
  return node;
}

}  // namespace

Node Node::Text(std::string text) {
  return Scalar(Kind::kText, std::move(text));
}

Node Node::Int(std::string decimal) {
  return Scalar(Kind::kInt, std::move(decimal));
}

Node Node::Float(double value) {
  std::string text;
  if (std::isnan(value)) {
    text = "NaN";
  } else if (std::isinf(value)) {
    text = value > 0 ? "+Inf" : "-Inf";
  } else {
    // Fixed notation, shortest digits that read back as the same double.
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value,
                                      std::chars_format::fixed);
    text.assign(buffer, result.ptr);
  }
  Node node = Scalar(Kind::kFloat, std::move(text));
  node.number = value;
  return node;
}

Node Node::Bool(bool value) {
  Node node = Scalar(Kind::kBool, value ? "true" : "false");
  node.flag = value;
  return node;
}

Node Node::List() {
  Node node;
  node.kind = Kind::kList;
  return node;
}

Node Node::Map() {
  Node node;
  node.kind = Kind::kMap;
  return node;
}

const Node* Node::Find(std::string_view lower_key) const {
  const auto it = entries.find(lower_key);
  return it == entries.end() ? nullptr : &it->second;
}

Status TreeLimits::Admit(int depth) {
  // A depth of exactly kMaxDepth passes. The count carries over between calls, so one instance
  // must serve a whole document.
  if (depth > kMaxDepth) {
    return Fail(fmt::format("values nested deeper than {} levels", kMaxDepth));
  }
  if (++values_ > kMaxValues) {
    return Fail(fmt::format("more than {} values", kMaxValues));
  }
  return {};
}

int KeyLevels(std::string_view key) {
  return 1 + static_cast<int>(std::count(key.begin(), key.end(), '.'));
}

// `map` must be a map. After "a.b" and "a.c", "a" holds both; setting "a" itself then replaces
// that whole map.
void SetKey(Node& map, std::string_view key, Node value) {
  Node* target = &map;
  while (true) {
    const size_t dot = key.find('.');
    const auto [it, added] =
        target->entries.try_emplace(AsciiLower(key.substr(0, dot)));
    Node& slot = it->second;
    const bool last = dot == std::string_view::npos;
    if (last || slot.kind != Node::Kind::kMap) {
      // A map passed through on the way is no repetition; a replaced value is, and its key is
      // noted in the map that holds it.
      if (!added) target->repeated.insert(it->first);
      if (last) {
        slot = std::move(value);
        return;
      }
      slot = Node::Map();
    }
    target = &slot;
    key.remove_prefix(dot + 1);
  }
}

namespace {

// Depth is bounded by TreeLimits::kMaxDepth for every tree built from a file.
void Override(Node& node, const std::string& env_name, const EnvLookup& env) {
  if (node.kind != Node::Kind::kMap) {
    // Lists and nulls are leaves as well. An unset or empty variable leaves the file's value, and
    // a key absent from the tree is never looked up.
    std::optional<std::string> value = env(env_name);
    if (value && !value->empty()) node = Node::Text(std::move(*value));
    return;
  }
  for (auto& [key, child] : node.entries) {
    const std::string upper = AsciiUpper(key);
    // Names grow along the path: LISTEN, LISTEN_GRPC, LISTEN_GRPC_PORT.
    Override(child, env_name.empty() ? upper : env_name + "_" + upper, env);
  }
}

}  // namespace

void ApplyEnvOverrides(Node& root, const EnvLookup& env) {
  if (root.kind == Node::Kind::kMap) Override(root, "", env);
}

}  // namespace cryptoengine::config
