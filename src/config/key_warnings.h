// Warnings about a configuration that may not say what its author meant.
// None of them changes what is loaded; each names keys and environment
// variables, never a value:
//   - a key of the file that names no field (with the nearest known key when
//     one is close, as a misspelling would be);
//   - a key the file gives more than once (the last value is used);
//   - an environment variable named like a configuration key that changes
//     nothing: its key is absent from the file (only keys of the file can be
//     overridden), or no key has that name.
#ifndef CRYPTO_ENGINE_CONFIG_KEY_WARNINGS_H_
#define CRYPTO_ENGINE_CONFIG_KEY_WARNINGS_H_

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace cryptoengine::config {

struct Node;  // key_tree.h

struct ConfigWarning {
  std::string message;
  // The file's key as read (lower case, "listen.grpc.prot"), or the known
  // key an ignored variable names ("Application.Scrambler.SecretKey").
  std::string key;
  std::string variable;  // the environment variable, when it is about one
  // A known key (for a variable: a variable name) close to the one given;
  // empty when none is close.
  std::string nearest;

  bool operator==(const ConfigWarning&) const = default;
};

// At most this many warnings are made; one more then says how many were
// left out.
inline constexpr size_t kMaxConfigWarnings = 100;

// `file` is the tree read from the file, before environment overrides;
// `known` the key paths the service reads (KnownKeys()); `env_names` the
// names of the variables set. Warnings about the file come first, in key
// order, then those about variables, in the order of `env_names`.
std::vector<ConfigWarning> CheckKeys(const Node& file,
                                     std::span<const std::string> known,
                                     std::span<const std::string> env_names);

}  // namespace cryptoengine::config

#endif  // CRYPTO_ENGINE_CONFIG_KEY_WARNINGS_H_
