// Loading the configuration file.
//
// The format follows the file name's extension: yaml/yml, json, toml,
// env/dotenv. Keys match without regard to letter case at every level. For
// every key the file contains, an environment variable named after the key's
// full path (upper case, "." replaced by "_", e.g. LISTEN_GRPC_PORT) replaces
// the file's value; keys absent from the file cannot come from the environment.
// Scalars convert leniently (quoted numbers, boolean spellings, numbers into
// text); durations use the "1m30s" notation, a bare integer counting
// nanoseconds; lists come from sequences or comma-separated text.
#ifndef CRYPTO_ENGINE_CONFIG_LOADER_H_
#define CRYPTO_ENGINE_CONFIG_LOADER_H_

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "config/key_warnings.h"

namespace cryptoengine::config {

// Looks up an environment variable; nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// The environment as loading reads it: `lookup` (required) gives the
// overrides, `names` (every variable set) the warnings about variables.
struct Environment {
  EnvLookup lookup;
  std::vector<std::string> names;
};

// The process environment.
Environment ProcessEnvironment();

// The record, and the warnings about the file and the environment (see
// key_warnings.h) for the caller to log.
struct LoadedConfig {
  Config config;
  std::vector<ConfigWarning> warnings;
};

// Reads and decodes the file at `path`. ServiceNodeID starts as a fresh UUID
// v4 and is replaced only by a ServiceNodeID key in the file.
// Failures: "failed to load config: <cause>" (unreadable file, unsupported
// extension, syntax error) and "unable to unmarshall the config <cause>"
// (values that do not convert to their field's type).
Result<LoadedConfig> LoadConfig(const std::string& path,
                                const Environment& env = ProcessEnvironment());

}  // namespace cryptoengine::config

#endif  // CRYPTO_ENGINE_CONFIG_LOADER_H_
