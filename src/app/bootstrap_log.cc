/*
 * Builds one JSON log line in memory and sends it to standard error with a single system call. The
 * three level functions differ only in the level text and in how they take attributes; each goes
 * through Write, which calls the formatter. Nothing is buffered or shared between calls.
 */
#include "app/bootstrap_log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

#include "common/json_string.h"

namespace cryptoengine::app {
namespace {

// RFC 3339 local time with milliseconds, e.g. 2026-12-16T08:20:00.123+03:00.
std::string Now() {
  // One clock reading supplies both the seconds and the milliseconds, so the two parts belong to
  // the same instant.
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          now.time_since_epoch())
                          .count() %
                      1000;
  std::tm local{};
  localtime_r(&secs, &local);
  // The sign is printed apart from the digits, so both halves use the absolute value: -210 minutes
  // gives "-03:30".
  const long offset_min = local.tm_gmtoff / 60;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}{:02}:{:02}",
                     local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min, local.tm_sec, millis,
                     offset_min < 0 ? '-' : '+', std::abs(offset_min) / 60,
                     std::abs(offset_min) % 60);
}

void Write(std::string_view level, std::string_view msg,
           std::span<const LogAttr> attrs) {
  const std::string line = FormatBootstrapLine(level, msg, attrs);
  // One write per line keeps concurrent lines whole.
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

std::string FormatBootstrapLine(std::string_view level, std::string_view msg,
                                std::span<const LogAttr> attrs) {
  std::string line = "{\"time\":\"" + Now() + "\",\"level\":";
  AppendJSONString(line, level);
  line.append(",\"msg\":");
  AppendJSONString(line, msg);
  for (const LogAttr& attr : attrs) {
    line.push_back(',');
    AppendJSONString(line, attr.key);
    line.push_back(':');
    // Number text goes in unquoted and unchecked, so the caller must pass a valid JSON number or
    // the line stops being JSON.
    if (attr.number) {
      line.append(attr.value);
    } else {
      AppendJSONString(line, attr.value);
    }
  }
  line.append("}\n");
  return line;
}

void BootstrapInfo(std::string_view msg, std::initializer_list<LogAttr> attrs) {
  // The span only views the caller's list, which lives until this call returns.
  Write("INFO", msg, {attrs.begin(), attrs.size()});
}

void BootstrapError(std::string_view msg,
                    std::initializer_list<LogAttr> attrs) {
  Write("ERROR", msg, {attrs.begin(), attrs.size()});
}

void BootstrapWarn(std::string_view msg, std::span<const LogAttr> attrs) {
  Write("WARN", msg, attrs);
}

}  // namespace cryptoengine::app
