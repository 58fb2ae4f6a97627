// Severity levels of log records, lowest first.
#ifndef CRYPTO_ENGINE_OBSERVABILITY_LOGGER_LEVEL_H_
#define CRYPTO_ENGINE_OBSERVABILITY_LOGGER_LEVEL_H_

#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace cryptoengine::observability {

// DPanic stops a development build after writing; Panic always stops the
// process after writing; Fatal ends it with status 1.
enum class LogLevel : int8_t {
  kDebug,
  kInfo,
  kWarn,
  kError,
  kDPanic,
  kPanic,
  kFatal
};

// "debug", "info", "warn", "error", "dpanic", "panic" or "fatal".
std::string_view LevelName(LogLevel level);

// Accepts the names above in lower or upper case; empty text is Info.
// Anything else fails with "unrecognized level: <text quoted>".
Result<LogLevel> ParseLevel(std::string_view text);

}  // namespace cryptoengine::observability

#endif  // CRYPTO_ENGINE_OBSERVABILITY_LOGGER_LEVEL_H_
