/*
 * Counts finished items and bytes and prints them with rate and remaining time. Add and Finish
 * take the lock and then call Report, which formats and prints while the lock is held, so reports
 * from several threads do not mix.
 */
#include "cli/progress.h"

#include <fmt/format.h>

#include <algorithm>

namespace cryptoengine::cli {
namespace {

constexpr int kBarWidth = 24;

std::string Duration(double seconds) {
  // Adding 0.5 rounds to the nearest second: 59.6 becomes "01:00", and 3725 becomes "1:02:05".
  const int64_t s = static_cast<int64_t>(seconds + 0.5);
  if (s >= 3600)
    return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
  return fmt::format("{:02}:{:02}", s / 60, s % 60);
}

}  // namespace

Progress::Progress(std::FILE* out, bool terminal, int64_t total_items,
                   int64_t total_bytes, int64_t done_items, int64_t done_bytes)
    : out_(out),
      terminal_(terminal),
      total_items_(total_items),
      total_bytes_(total_bytes),
      resumed_bytes_(done_bytes),
      items_(done_items),
      bytes_(done_bytes) {}

std::string Progress::Size(double bytes) {
  constexpr const char* kUnits[] = {"B", "kB", "MB", "GB", "TB"};
  size_t unit = 0;
  // 1500000 is divided twice and prints as "1.5 MB". The loop stops at the last unit, so larger
  // sizes stay in TB.
  while (bytes >= 1000 && unit + 1 < std::size(kUnits)) {
    bytes /= 1000;
    ++unit;
  }
  return unit == 0 ? fmt::format("{:.0f} B", bytes)
                   : fmt::format("{:.1f} {}", bytes, kUnits[unit]);
}

void Progress::Add(int64_t bytes) {
  std::lock_guard lock(mu_);
  ++items_;
  bytes_ += bytes;
  const auto now = Clock::now();
  const auto every = terminal_ ? std::chrono::milliseconds(100)
                               : std::chrono::milliseconds(1000);
  // A negative `reported_items_` means nothing has been printed yet, so the first item reports at
  // once.
  if (reported_items_ < 0 || now - last_report_ >= every) Report(false);
}

void Progress::Finish() {
  std::lock_guard lock(mu_);
  // A plain line only when it would say something new.
  if (terminal_ || reported_items_ != items_) Report(true);
}

void Progress::Report(bool last) {
  last_report_ = Clock::now();
  reported_items_ = items_;
  const double elapsed =
      std::chrono::duration<double>(last_report_ - start_).count();
  // With 40 MB resumed, 60 MB done after 10 s and 100 MB in total, the rate is 2 MB/s and the time
  // left "00:20". Counting the resumed bytes would promise too early an end.
  const double rate =
      elapsed > 0 ? static_cast<double>(bytes_ - resumed_bytes_) / elapsed : 0;
  const double left =
      static_cast<double>(std::max<int64_t>(total_bytes_ - bytes_, 0));
  const std::string eta = rate > 0 ? Duration(left / rate) : "--:--";
  const std::string counts =
      fmt::format("{}/{} items, {}/{}, {}/s, {} left", items_, total_items_,
                  Size(static_cast<double>(bytes_)),
                  Size(static_cast<double>(total_bytes_)), Size(rate), eta);
  if (!terminal_) {
    std::fprintf(out_, "progress: %s\n", counts.c_str());
    std::fflush(out_);
    return;
  }
  // The bar follows items, not bytes: 5 of 8 fills 15 of 24 places and shows 62%. An empty job
  // counts as full, which avoids dividing by zero.
  const double fraction =
      total_items_ > 0 ? static_cast<double>(items_) / total_items_ : 1.0;
  const int filled = static_cast<int>(fraction * kBarWidth);
  // The carriage return goes back over the old bar, and the escape sequence clears what a longer
  // earlier line left behind.
  std::fprintf(
      out_, "\r[%s%s] %3d%% %s\033[K%s", std::string(filled, '#').c_str(),
      std::string(kBarWidth - filled, '.').c_str(),
      static_cast<int>(fraction * 100), counts.c_str(), last ? "\n" : "");
  std::fflush(out_);
}

}  // namespace cryptoengine::cli
