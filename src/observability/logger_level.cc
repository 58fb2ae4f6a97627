/*
 * Converts between levels and their names through one table, whose index is the level's numeric
 * value.
 */
#include "observability/logger_level.h"

#include <array>
#include <cctype>

#include "common/quote.h"

namespace cryptoengine::observability {
namespace {

// Must keep the order of LogLevel, since both conversions cast between index and level.
constexpr std::array<std::string_view, 7> kNames = {
    "debug", "info", "warn", "error", "dpanic", "panic", "fatal"};

// Expects `lower` in lower case. "INFO" matches "info" but "Info" does not, so ParseLevel rejects
// mixed case.
bool EqualsUpper(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != std::toupper(static_cast<unsigned char>(lower[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string_view LevelName(LogLevel level) {
  return kNames[static_cast<size_t>(level)];
}

Result<LogLevel> ParseLevel(std::string_view text) {
  if (text.empty()) return LogLevel::kInfo;
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (text == kNames[i] || EqualsUpper(text, kNames[i])) {
      return static_cast<LogLevel>(i);
    }
  }
  return Fail("unrecognized level: " + Quote(text));
}

}  // namespace cryptoengine::observability
