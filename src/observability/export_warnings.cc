/*
 * Folds repeated export failures into occasional log lines. Every failure is added to running
 * totals; a line is written when none has been yet or the interval has passed since the last one,
 * and the totals then start again from zero.
 */
#include "observability/export_warnings.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace cryptoengine::observability {
namespace {

using Clock = std::chrono::steady_clock;

// The failures since the last line; shared by the copies of the handler.
class ExportWarnings {
 public:
  ExportWarnings(SugaredLogger logger, std::chrono::nanoseconds interval,
                 ExportWarningClock now)
      : logger_(std::move(logger)), interval_(interval), now_(std::move(now)) {}

  ~ExportWarnings() {
    if (failures_ > 0) Log();
  }

  void Add(const Error& error, size_t lost) {
    ++failures_;
    spans_ += lost;
    // Stored even when no line follows, so that a later line, or the destructor's, carries the
    // latest error.
    last_error_ = error;
    const Clock::time_point now = now_ ? now_() : Clock::now();
    // With a 60 s interval and a line at 0 s, a failure at 59 s is only counted and one at 60 s is
    // logged.
    if (logged_at_ && now - *logged_at_ < interval_) return;
    logged_at_ = now;
    Log();
  }

 private:
  void Log() {
    logger_.Warnw(
        "exporting spans",
        {{"error", *last_error_}, {"failures", failures_}, {"spans", spans_}});
    failures_ = 0;
    spans_ = 0;
  }

  const SugaredLogger logger_;
  const std::chrono::nanoseconds interval_;
  const ExportWarningClock now_;
  std::optional<Clock::time_point> logged_at_;  // of the last line
  int64_t failures_ = 0;
  uint64_t spans_ = 0;
  std::optional<Error> last_error_;
};

}  // namespace

ExportErrorHandler NewExportWarnings(SugaredLogger logger,
                                     std::chrono::nanoseconds interval,
                                     ExportWarningClock now) {
  // Copies of a std::function copy its captures, so the totals sit behind a shared pointer; the
  // last copy to go triggers the destructor's line.
  auto warnings = std::make_shared<ExportWarnings>(std::move(logger), interval,
                                                   std::move(now));
  return [warnings](const Error& error, size_t lost) {
    warnings->Add(error, lost);
  };
}

}  // namespace cryptoengine::observability
