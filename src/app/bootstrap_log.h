// The entry point's own log lines, written before (and apart from) the
// structured logger: one JSON object per line on standard error,
//   {"time":"2026-12-16T05:20:00.123+00:00","level":"INFO","msg":"...",<attrs>}
// Thread-safe: each line is one write.
#ifndef CRYPTO_ENGINE_APP_BOOTSTRAP_LOG_H_
#define CRYPTO_ENGINE_APP_BOOTSTRAP_LOG_H_

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace cryptoengine::app {

// One attribute; numbers are passed as their decimal text and written as
// JSON numbers when `number` is set.
struct LogAttr {
  std::string_view key;
  std::string value;
  bool number = false;
};

// Formats one line (with its trailing newline); exposed for tests.
std::string FormatBootstrapLine(std::string_view level, std::string_view msg,
                                std::span<const LogAttr> attrs);

void BootstrapInfo(std::string_view msg,
                   std::initializer_list<LogAttr> attrs = {});
void BootstrapError(std::string_view msg,
                    std::initializer_list<LogAttr> attrs = {});
// Level "WARN"; the attributes are built at run time.
void BootstrapWarn(std::string_view msg, std::span<const LogAttr> attrs);

}  // namespace cryptoengine::app

#endif  // CRYPTO_ENGINE_APP_BOOTSTRAP_LOG_H_
