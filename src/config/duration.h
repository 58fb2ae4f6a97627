// Durations written as a sequence of signed decimal numbers with units:
// "250ms", "1m30s", "-2.5h", "1µs". Units: ns, us (µs), ms, s, m, h.
#ifndef CRYPTO_ENGINE_CONFIG_DURATION_H_
#define CRYPTO_ENGINE_CONFIG_DURATION_H_

#include <string_view>

#include "common/error.h"
#include "config/config.h"

namespace cryptoengine::config {

// Failures name the text: `time: invalid duration "x"`,
// `time: missing unit in duration "30"`, `time: unknown unit "d" in duration
// "5d"`.
Result<Duration> ParseDuration(std::string_view text);

}  // namespace cryptoengine::config

#endif  // CRYPTO_ENGINE_CONFIG_DURATION_H_
