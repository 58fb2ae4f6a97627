// The generic key tree every configuration format is read into before it is
// decoded into Config.
//
// Maps keep their keys lower-cased and unique, so lookups ignore letter case.
// Scalars remember how they were written: as text (quoted YAML, any .env
// value, JSON/TOML strings) or as a literal (a YAML plain number or boolean,
// a JSON number, a TOML integer), because "30" as text and 30 as a literal
// mean different durations.
#ifndef CRYPTO_ENGINE_CONFIG_KEY_TREE_H_
#define CRYPTO_ENGINE_CONFIG_KEY_TREE_H_

#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/loader.h"

namespace cryptoengine::config {

struct Node {
  enum class Kind { kNull, kText, kInt, kFloat, kBool, kList, kMap };

  Kind kind = Kind::kNull;
  // kText: the text. kInt: decimal digits with an optional "-". kFloat: the
  // shortest fixed-point form ("1.5", "1000"; "+Inf", "-Inf", "NaN").
  // kBool: "true" or "false".
  std::string text;
  double number = 0;                                 // kFloat
  bool flag = false;                                 // kBool
  std::vector<Node> items;                           // kList
  std::map<std::string, Node, std::less<>> entries;  // kMap
  // kMap: the keys of `entries` set more than once; the last value is kept.
  std::set<std::string, std::less<>> repeated;

  static Node Text(std::string text);
  static Node Int(std::string decimal);
  static Node Float(double value);
  static Node Bool(bool value);
  static Node List();
  static Node Map();

  bool IsScalar() const { return kind != Kind::kList && kind != Kind::kMap; }

  // The entry for `lower_key` of a map; nullptr when absent.
  const Node* Find(std::string_view lower_key) const;
};

// Bounds every tree built from a file: at most kMaxDepth levels and
// kMaxValues values in all (YAML aliases can repeat one subtree many times).
// Converters call Admit once per value they create.
class TreeLimits {
 public:
  static constexpr int kMaxDepth = 64;
  static constexpr size_t kMaxValues = 100'000;

  // Fails when a value at `depth` (the root map is depth 0) would break a
  // bound.
  Status Admit(int depth);

 private:
  size_t values_ = 0;
};

// The number of levels a key adds below its map: "a.b.c" adds 3.
int KeyLevels(std::string_view key);

// Stores `value` under `key` in `map`. The key is lower-cased; a dotted key
// ("listen.grpc.port") names nested maps, created as needed, replacing any
// non-map value in the way. A later value for the same key wins, and the
// key is noted in its map's `repeated`.
void SetKey(Node& map, std::string_view key, Node value);

// Replaces every non-map value of the tree by the text of the environment
// variable named after its path (upper case, segments joined by "_"), when
// that variable is set and not empty.
void ApplyEnvOverrides(Node& root, const EnvLookup& env);

}  // namespace cryptoengine::config

#endif  // CRYPTO_ENGINE_CONFIG_KEY_TREE_H_
