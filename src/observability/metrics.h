// Counters for operators, exposed in the Prometheus text format (0.0.4).
//
// The application builds one MetricsRegistry and hands it to everything that
// counts (the gRPC server, the monitoring server); there is no global one.
// A family is a named counter with a fixed list of label names; each distinct
// list of label values is one series. Families and series are never removed,
// so references returned here stay valid for the registry's life.
//
// Thread-safe: counting is a lock-free atomic add; creating a family or a
// series takes a lock, so callers on hot paths keep the Counter& they got.
#ifndef CRYPTO_ENGINE_OBSERVABILITY_METRICS_H_
#define CRYPTO_ENGINE_OBSERVABILITY_METRICS_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace cryptoengine::observability {

// A monotonically increasing count.
class Counter {
 public:
  Counter() = default;
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  void Inc(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// The series of one counter family, keyed by their label values.
class CounterFamily {
 public:
  CounterFamily(std::string name, std::string help,
                std::vector<std::string> label_names);
  CounterFamily(const CounterFamily&) = delete;
  CounterFamily& operator=(const CounterFamily&) = delete;

  // The series with these label values, created at 0 on first use.
  // REQUIRES: one value per label name. Missing values count as empty and
  // extra ones are dropped, so the exposition stays well-formed.
  Counter& WithLabels(const std::vector<std::string>& values);

  const std::string& name() const { return name_; }

  // Appends "# HELP", "# TYPE" and one line per series, ordered by label
  // values.
  void AppendText(std::string& out) const;

 private:
  const std::string name_;
  const std::string help_;
  const std::vector<std::string> label_names_;
  mutable std::shared_mutex mu_;
  std::map<std::vector<std::string>, Counter> series_;  // guarded by mu_
};

class MetricsRegistry {
 public:
  MetricsRegistry() = default;
  MetricsRegistry(const MetricsRegistry&) = delete;
  MetricsRegistry& operator=(const MetricsRegistry&) = delete;

  // The counter family `name`, created on the first call; later calls with
  // the same name return that family unchanged (their help and labels are
  // ignored).
  CounterFamily& Counter(std::string name, std::string help,
                         std::vector<std::string> label_names);

  // Every family plus the standard process metrics (CPU time, memory, file
  // descriptors, start time), ordered by metric name, in the Prometheus text
  // exposition format 0.0.4.
  std::string Expose() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<CounterFamily>>
      families_;  // guarded by mu_
};

}  // namespace cryptoengine::observability

#endif  // CRYPTO_ENGINE_OBSERVABILITY_METRICS_H_
