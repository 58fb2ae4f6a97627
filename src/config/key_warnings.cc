#include "config/key_warnings.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "config/ascii.h"
#include "config/key_tree.h"

namespace cryptoengine::config {
namespace {

// Lower-case (or variable) name to the name as operators write it.
using Names = std::map<std::string, std::string, std::less<>>;

// The known keys seen the ways a file and an environment name them.
struct KeyIndex {
  Names leaves;          // "listen.grpc.port" -> "Listen.grpc.Port"
  Names sections;        // "listen.grpc" -> "Listen.grpc"
  Names both;            // leaves and sections
  Names variables;       // "LISTEN_GRPC_PORT" -> "Listen.grpc.Port"
  Names variable_names;  // "LISTEN_GRPC_PORT" -> "LISTEN_GRPC_PORT"
  std::set<std::string, std::less<>> variable_prefixes;  // "LISTEN_", ...
};

// The variable that overrides the key at `path`.
std::string VariableOf(std::string_view path) {
  std::string name = AsciiUpper(path);
  std::replace(name.begin(), name.end(), '.', '_');
  return name;
}

KeyIndex Index(std::span<const std::string> known) {
  KeyIndex index;
  for (const std::string& key : known) {
    index.leaves.emplace(AsciiLower(key), key);
    index.variables.emplace(VariableOf(key), key);
    index.variable_names.emplace(VariableOf(key), VariableOf(key));
    for (size_t dot = key.find('.'); dot != std::string::npos;
         dot = key.find('.', dot + 1)) {
      index.sections.emplace(AsciiLower(key.substr(0, dot)),
                             key.substr(0, dot));
    }
    if (const size_t dot = key.find('.'); dot != std::string::npos) {
      index.variable_prefixes.insert(VariableOf(key.substr(0, dot + 1)));
    }
  }
  index.both = index.leaves;
  index.both.insert(index.sections.begin(), index.sections.end());
  return index;
}

// Separators count as one another: "listen_grpc_port" (a variable's name
// written as a key) is "listen.grpc.port", and "dlp_adapter" "dlp-adapter".
bool Same(char x, char y) {
  auto separator = [](char c) { return c == '.' || c == '_' || c == '-'; };
  return x == y || (separator(x) && separator(y));
}

// Edits (insertions, deletions, substitutions, swaps of neighbours) that
// turn `a` into `b`. REQUIRES: both are short (a known key's length give or
// take the tolerance), as the cost is their product.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> before(b.size() + 1), last(b.size() + 1),
      row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) last[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = Same(a[i - 1], b[j - 1]) ? 0 : 1;
      row[j] = std::min({last[j] + 1, row[j - 1] + 1, last[j - 1] + cost});
      if (i > 1 && j > 1 && Same(a[i - 1], b[j - 2]) &&
          Same(a[i - 2], b[j - 1])) {
        row[j] = std::min(row[j], before[j - 2] + 1);
      }
    }
    std::swap(before, last);
    std::swap(last, row);
  }
  return last[b.size()];
}

// How many edits still count as a misspelling of a name whose last segment
// is `given`'s: none for the shortest, at most two for long ones.
size_t Tolerance(std::string_view given) {
  const size_t start = given.find_last_of("._");
  const size_t length =
      start == std::string_view::npos ? given.size() : given.size() - start - 1;
  return length >= 6 ? 2 : length >= 3 ? 1 : 0;
}

// The candidate closest to `given` within its tolerance; empty when none.
std::string Nearest(std::string_view given, const Names& candidates) {
  const size_t tolerance = Tolerance(given);
  size_t best = tolerance + 1;
  std::string nearest;
  for (const auto& [name, written] : candidates) {
    const size_t gap = name.size() > given.size() ? name.size() - given.size()
                                                  : given.size() - name.size();
    if (gap > tolerance) continue;
    if (const size_t distance = EditDistance(given, name); distance < best) {
      best = distance;
      nearest = written;
    }
  }
  return nearest;
}

// The warnings made so far; past kMaxConfigWarnings they are only counted,
// so that a hostile file costs neither time nor log lines.
class Warnings {
 public:
  bool full() const { return list_.size() >= kMaxConfigWarnings; }

  // `make` builds the warning, unless the list is full.
  template <typename Make>
  void Add(Make make) {
    if (full()) {
      ++left_out_;
    } else {
      list_.push_back(make());
    }
  }

  std::vector<ConfigWarning> Take() && {
    if (left_out_ > 0) {
      list_.push_back(
          {.message = fmt::format("{} more configuration warnings left out",
                                  left_out_)});
    }
    return std::move(list_);
  }

 private:
  std::vector<ConfigWarning> list_;
  size_t left_out_ = 0;
};

// Depth-bounded by TreeLimits::kMaxDepth, as every tree read from a file.
void CheckMap(const Node& map, const std::string& path, const KeyIndex& known,
              Warnings& out) {
  for (const auto& [key, child] : map.entries) {
    const std::string at = path.empty() ? key : path + "." + key;
    if (map.repeated.contains(key)) {
      out.Add([&] {
        return ConfigWarning{.message =
                                 "configuration key given more than "
                                 "once, the last value is used",
                             .key = at};
      });
    }
    if (known.leaves.contains(at)) continue;
    if (known.sections.contains(at)) {
      if (child.kind == Node::Kind::kMap) CheckMap(child, at, known, out);
      continue;
    }
    out.Add([&] {
      return ConfigWarning{.message = "unknown configuration key, ignored",
                           .key = at,
                           .nearest = Nearest(at, known.both)};
    });
  }
}

// The variables that override values of the file: one per non-map value.
void OverridingVariables(const Node& map, const std::string& prefix,
                         std::set<std::string, std::less<>>& out) {
  for (const auto& [key, child] : map.entries) {
    const std::string name = prefix + AsciiUpper(key);
    if (child.kind == Node::Kind::kMap) {
      OverridingVariables(child, name + "_", out);
    } else {
      out.insert(name);
    }
  }
}

}  // namespace

std::vector<ConfigWarning> CheckKeys(const Node& file,
                                     std::span<const std::string> known,
                                     std::span<const std::string> env_names) {
  if (file.kind != Node::Kind::kMap) return {};
  const KeyIndex index = Index(known);
  Warnings warnings;
  CheckMap(file, "", index, warnings);

  std::set<std::string, std::less<>> applied;
  OverridingVariables(file, "", applied);
  for (const std::string& name : env_names) {
    if (applied.contains(name)) continue;
    if (const auto it = index.variables.find(name);
        it != index.variables.end()) {
      warnings.Add([&] {
        return ConfigWarning{.message =
                                 "environment variable ignored: its key "
                                 "is absent from the configuration file",
                             .key = it->second,
                             .variable = name};
      });
      continue;
    }
    const bool looks_like_key = std::ranges::any_of(
        index.variable_prefixes,
        [&](const auto& prefix) { return name.starts_with(prefix); });
    if (looks_like_key) {
      warnings.Add([&] {
        return ConfigWarning{
            .message =
                "environment variable ignored: it names no configuration key",
            .variable = name,
            .nearest = Nearest(name, index.variable_names)};
      });
    }
  }
  return std::move(warnings).Take();
}

}  // namespace cryptoengine::config
