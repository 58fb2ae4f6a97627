// Progress of a long job on standard error: on a terminal one bar redrawn
// in place (items, bytes, rate, time left); otherwise plain lines, one
// after the first item and then at most one a second, so logs stay short.
//
// Thread-safe.
#ifndef CRYPTO_ENGINE_CLI_PROGRESS_H_
#define CRYPTO_ENGINE_CLI_PROGRESS_H_

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace cryptoengine::cli {

class Progress {
 public:
  // `done_items` / `done_bytes` were finished before this run (resumed);
  // they count as done but not towards the rate.
  Progress(std::FILE* out, bool terminal, int64_t total_items,
           int64_t total_bytes, int64_t done_items, int64_t done_bytes);

  // One more item of `bytes` bytes is done.
  void Add(int64_t bytes);

  // The last report; ends the bar's line on a terminal.
  void Finish();

  // "1.5 MB", "3 B": sizes in decimal units.
  static std::string Size(double bytes);

 private:
  using Clock = std::chrono::steady_clock;

  // REQUIRES: mu_ held.
  void Report(bool last);

  std::FILE* const out_;
  const bool terminal_;
  const int64_t total_items_, total_bytes_;
  const int64_t resumed_bytes_;
  const Clock::time_point start_ = Clock::now();

  std::mutex mu_;
  int64_t items_;                    // guarded by mu_
  int64_t bytes_;                    // guarded by mu_
  Clock::time_point last_report_{};  // guarded by mu_
  int64_t reported_items_ = -1;      // guarded by mu_; -1: none yet
};

}  // namespace cryptoengine::cli

#endif  // CRYPTO_ENGINE_CLI_PROGRESS_H_
