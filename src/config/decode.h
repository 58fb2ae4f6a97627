// Decoding of a key tree into the Config record.
#ifndef CRYPTO_ENGINE_CONFIG_DECODE_H_
#define CRYPTO_ENGINE_CONFIG_DECODE_H_

#include <string>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "config/key_tree.h"

namespace cryptoengine::config {

// Fills the fields of `config` whose keys `root` (a map) holds, converting
// leniently; absent and null keys leave their fields as they are, keys that
// name no field are ignored. Fails, after trying every field, with one line
// listing each key that did not convert:
// `2 error(s) decoding: * 'Listen.grpc.Port' cannot parse "abc" as unsigned
// integer; * 'Logging' expected a section, got "x"`.
Status Decode(const Node& root, Config& config);

// The key path of every field Decode fills, as operators write it
// ("Listen.grpc.Port"), in the order of the record.
std::vector<std::string> KnownKeys();

}  // namespace cryptoengine::config

#endif  // CRYPTO_ENGINE_CONFIG_DECODE_H_
