// The decimal size notation of configuration values: "4MB" is 4000000 bytes,
// "1.5 mb" is 1500000, "16KiB" is 16000 (binary suffixes are decimal too).
#ifndef CRYPTO_ENGINE_CONFIG_BYTE_SIZE_H_
#define CRYPTO_ENGINE_CONFIG_BYTE_SIZE_H_

#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace cryptoengine::config {

// Failures: "invalid size: '<text>'", "invalid suffix: '<suffix>'", or the
// number parser's own error.
Result<int64_t> ParseByteSize(std::string_view text);

}  // namespace cryptoengine::config

#endif  // CRYPTO_ENGINE_CONFIG_BYTE_SIZE_H_
