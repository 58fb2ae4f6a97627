// The standard process metrics, read from /proc/self at the time of a scrape:
// process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_open_fds, process_max_fds and
// process_start_time_seconds. A value that cannot be read is left out.
#ifndef CRYPTO_ENGINE_OBSERVABILITY_PROCESS_METRICS_H_
#define CRYPTO_ENGINE_OBSERVABILITY_PROCESS_METRICS_H_

#include <string>
#include <utility>
#include <vector>

namespace cryptoengine::observability {

// (metric name, its "# HELP", "# TYPE" and sample lines) for each metric.
std::vector<std::pair<std::string, std::string>> ProcessMetrics();

}  // namespace cryptoengine::observability

#endif  // CRYPTO_ENGINE_OBSERVABILITY_PROCESS_METRICS_H_
