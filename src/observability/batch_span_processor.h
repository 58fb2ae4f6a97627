// Collects finished spans and exports them in batches from a thread of its
// own, so that ending a span never waits for the collector.
//
//   - at most `max_queue_size` spans wait; a span that finds the queue full
//     is dropped (and counted);
//   - a batch holds at most `max_export_batch_size` spans and is sent as
//     soon as that many wait, or when `batch_timeout` has passed since the
//     last export;
//   - one export may take at most `export_timeout`; a failed export loses
//     its spans and is reported to the error handler;
//   - Shutdown exports everything still queued (together within one
//     `export_timeout`), then stops; later spans are dropped;
//   - spans are handed over and queued as pointers to their records;
//     exported records are cleared on the processor's thread and handed back
//     through OnEnd, so a steady stream of spans reuses the same storage.
#ifndef CRYPTO_ENGINE_OBSERVABILITY_BATCH_SPAN_PROCESSOR_H_
#define CRYPTO_ENGINE_OBSERVABILITY_BATCH_SPAN_PROCESSOR_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "common/error.h"
#include "observability/span_data.h"

namespace cryptoengine::observability {

// Sends batches of spans to a collector.
class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Sends `batch`, giving up at `deadline`.
  virtual Status Export(std::span<const std::unique_ptr<SpanData>> batch,
                        std::chrono::system_clock::time_point deadline) = 0;
};

struct BatchOptions {
  size_t max_queue_size = 2048;
  std::chrono::nanoseconds batch_timeout = std::chrono::seconds(5);
  std::chrono::nanoseconds export_timeout = std::chrono::seconds(30);
  size_t max_export_batch_size = 512;
};

// Told about each failed export and the number of spans it lost; called on
// the processor's thread.
using ExportErrorHandler = std::function<void(const Error&, size_t lost)>;

class BatchSpanProcessor {
 public:
  BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter,
                     BatchOptions options, ExportErrorHandler on_error);
  // Shuts down if Shutdown was not called.
  ~BatchSpanProcessor();

  BatchSpanProcessor(const BatchSpanProcessor&) = delete;
  BatchSpanProcessor& operator=(const BatchSpanProcessor&) = delete;

  // Queues a finished span; never waits for an export. Returns a cleared
  // record to record another span in: an exported one when one is free (or
  // `span` itself when it was dropped), otherwise null.
  std::unique_ptr<SpanData> OnEnd(std::unique_ptr<SpanData> span);

  // Exports what is queued and stops the thread. Fails with the cause of
  // the last failed export of that final flush; a second call does nothing.
  Status Shutdown();

  // Spans dropped because the queue was full or the processor shut down.
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  void Run();
  // Moves up to one batch off the queue into the empty `batch`.
  // REQUIRES: mu_ held.
  void TakeBatch(std::vector<std::unique_ptr<SpanData>>& batch);
  // Clears the exported `batch` and keeps its records for reuse.
  // REQUIRES: mu_ held.
  void Recycle(std::vector<std::unique_ptr<SpanData>>& batch);
  Status Export(const std::vector<std::unique_ptr<SpanData>>& batch,
                std::chrono::system_clock::time_point deadline);

  const std::unique_ptr<SpanExporter> exporter_;
  const BatchOptions options_;
  const ExportErrorHandler on_error_;

  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<std::unique_ptr<SpanData>> queue_;  // guarded by mu_
  // Cleared records; guarded by mu_.
  std::vector<std::unique_ptr<SpanData>> free_;
  bool stopping_ = false;  // guarded by mu_
  Status final_flush_;     // set by the thread before it ends
  std::atomic<uint64_t> dropped_{0};
  std::thread thread_;
};

}  // namespace cryptoengine::observability

#endif  // CRYPTO_ENGINE_OBSERVABILITY_BATCH_SPAN_PROCESSOR_H_
