// Readers of the configuration file formats. Each turns the whole file text
// into a key tree whose root is a map (empty for an empty document), or fails
// with the format's own description of the first syntax error (one line).
// None of them throws, and every tree respects TreeLimits.
#ifndef CRYPTO_ENGINE_CONFIG_FORMATS_H_
#define CRYPTO_ENGINE_CONFIG_FORMATS_H_

#include <string_view>

#include "common/error.h"
#include "config/key_tree.h"

namespace cryptoengine::config {

// YAML: the first document. Plain scalars that read as integers, floats or
// booleans become literals; quoted scalars stay text.
Result<Node> ParseYaml(std::string_view text);

// JSON (RFC 8259): numbers are literals.
Result<Node> ParseJson(std::string_view text);

// TOML: integers, floats and booleans are literals; dates and times are text.
Result<Node> ParseToml(std::string_view text);

// .env: KEY=VALUE lines, with "#" comment lines, an optional "export "
// prefix, values optionally in single quotes (literal) or double quotes
// (\n, \r, \t, \", \\ escapes), and " #" starting a comment after an
// unquoted value. Every value is text.
Result<Node> ParseDotenv(std::string_view text);

}  // namespace cryptoengine::config

#endif  // CRYPTO_ENGINE_CONFIG_FORMATS_H_
