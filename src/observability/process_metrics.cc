/*
 * Reads CPU, memory, descriptor and start-time figures from /proc and system calls, and renders
 * each as Prometheus text. ProcessMetrics drives it: the helpers that read /proc return an empty
 * optional on failure, and the metrics that depend on them are then left out while the rest still
 * appear. Nothing is kept between calls, so each call opens the files anew. Metric turns a value
 * into the pair of name and text.
 */
#include "observability/process_metrics.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

namespace cryptoengine::observability {
namespace {

// The fields of /proc/self/stat that the metrics use.
struct ProcStat {
  uint64_t utime_ticks = 0;
  uint64_t stime_ticks = 0;
  uint64_t start_ticks = 0;  // since boot
  uint64_t vsize_bytes = 0;
  uint64_t rss_pages = 0;
};

std::optional<ProcStat> ReadProcStat() {
  std::ifstream in("/proc/self/stat");
  const std::string text((std::istreambuf_iterator<char>(in)),
                         std::istreambuf_iterator<char>());
  // The command name (field 2) is parenthesised and may hold spaces or
  // parentheses itself; the fields after the last ')' start at field 3.
  const size_t close = text.rfind(')');
  // An unreadable file leaves text empty, so no ')' is found and the read ends here.
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::vector<std::string> f;  // f[0] is field 3
  for (std::string field; fields >> field;) f.push_back(field);
  // Field n sits at f[n - 3], so the last one used, field 24, is f[21] and needs 22 entries.
  if (f.size() < 22) return std::nullopt;
  ProcStat st;
  try {
    st.utime_ticks = std::stoull(f[14 - 3]);
    st.stime_ticks = std::stoull(f[15 - 3]);
    st.start_ticks = std::stoull(f[22 - 3]);
    st.vsize_bytes = std::stoull(f[23 - 3]);
    st.rss_pages = std::stoull(f[24 - 3]);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return st;
}

// Seconds since the epoch at which the machine booted ("btime" of /proc/stat).
std::optional<uint64_t> ReadBootTime() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    // rfind with position 0 only tries the start of the line, so this is a prefix test; "btime "
    // is six characters long, hence substr(6).
    if (line.rfind("btime ", 0) == 0) {
      try {
        return std::stoull(line.substr(6));
      } catch (const std::exception&) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

std::optional<uint64_t> CountOpenFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  uint64_t count = 0;
  while (const dirent* entry = readdir(dir)) {
    // Descriptors are listed by number, so a leading dot can only be "." or "..".
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

template <typename T>
std::pair<std::string, std::string> Metric(const std::string& name,
                                           const char* help, const char* type,
                                           T value) {
  // The help text goes in unescaped, so it must hold no newline or backslash.
  return {name, fmt::format("# HELP {0} {1}\n# TYPE {0} {2}\n{0} {3}\n", name,
                            help, type, value)};
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ProcessMetrics() {
  std::vector<std::pair<std::string, std::string>> out;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const long page = sysconf(_SC_PAGESIZE);
  // ticks > 0 keeps the divisions below valid, as sysconf answers -1 on failure; all four metrics
  // of this block are then left out. With 100 ticks a second, utime 250 and stime 50 give 3
  // seconds.
  if (const std::optional<ProcStat> st = ReadProcStat(); st && ticks > 0) {
    out.push_back(
        Metric("process_cpu_seconds_total",
               "Total user and system CPU time spent in seconds.", "counter",
               static_cast<double>(st->utime_ticks + st->stime_ticks) / ticks));
    out.push_back(Metric("process_resident_memory_bytes",
                         "Resident memory size in bytes.", "gauge",
                         st->rss_pages * static_cast<uint64_t>(page)));
    out.push_back(Metric("process_virtual_memory_bytes",
                         "Virtual memory size in bytes.", "gauge",
                         st->vsize_bytes));
    // Start ticks count from boot: a boot at 1700000000 and 12345 ticks at 100 a second give
    // 1700000123.45.
    if (const std::optional<uint64_t> boot = ReadBootTime()) {
      out.push_back(Metric(
          "process_start_time_seconds",
          "Start time of the process since unix epoch in seconds.", "gauge",
          static_cast<double>(*boot) +
              static_cast<double>(st->start_ticks) / ticks));
    }
  }
  if (const std::optional<uint64_t> open = CountOpenFds()) {
    out.push_back(Metric("process_open_fds", "Number of open file descriptors.",
                         "gauge", *open));
  }
  if (rlimit limit{}; getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    out.push_back(Metric("process_max_fds",
                         "Maximum number of open file descriptors.", "gauge",
                         static_cast<uint64_t>(limit.rlim_cur)));
  }
  return out;
}

}  // namespace cryptoengine::observability
