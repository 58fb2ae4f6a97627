// Turning one log record into one line of output, in the "json" or the
// "console" layout.
//
// json:    {"level":..,"timestamp":..,"logger":..,"caller":..,"msg":..,
//           <fields>,"stacktrace":..}
// console: timestamp TAB level [TAB logger] [TAB caller] TAB message
//          [TAB {fields}] [LF stacktrace]
// Empty logger name, caller and stack trace are left out. Every line ends
// with a line feed.
#ifndef CRYPTO_ENGINE_OBSERVABILITY_LOGGER_ENCODER_H_
#define CRYPTO_ENGINE_OBSERVABILITY_LOGGER_ENCODER_H_

#include <chrono>
#include <ctime>
#include <source_location>
#include <string>
#include <string_view>

#include "observability/logger_level.h"

namespace cryptoengine::observability {

enum class Encoding { kJSON, kConsole };

struct Record {
  LogLevel level;
  std::chrono::system_clock::time_point time;
  std::string_view logger_name;
  std::string_view caller;
  std::string_view message;
  // Encoded fields, each as `,"key":value` (see AppendField).
  std::string_view fields;
  std::string_view stacktrace;
};

std::string EncodeRecord(Encoding encoding, const Record& record);

// RFC 3339 in the process's local zone with nanoseconds, trailing zeros of
// the fraction dropped (no fraction at all for whole seconds); "Z" when the
// zone's offset is zero: 2026-12-16T05:20:00.1234Z, 2026-12-16T08:20:00+03:00.
void AppendTimestamp(std::string& out,
                     std::chrono::system_clock::time_point time);

// The local calendar time of second `t`, "2026-12-16T08:20:00", and its
// zone, "Z" when the zone's offset is zero, else "+03:00". The views stay
// valid until the calling thread's next call; each thread keeps the last
// second it converted, so a second is converted once per thread.
struct LocalSeconds {
  std::string_view date_time;
  std::string_view zone;
};
LocalSeconds LocalTimeOf(std::time_t t);

// The last directory and file name of `where`, a colon and the line:
// "observability/logger.cc:42".
std::string ShortCaller(const std::source_location& where);

}  // namespace cryptoengine::observability

#endif  // CRYPTO_ENGINE_OBSERVABILITY_LOGGER_ENCODER_H_
