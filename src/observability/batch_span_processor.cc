/*
 * Hands finished spans from the calling threads to one worker thread, which exports them in
 * batches. OnEnd and the worker share the queue, the free list and the stop flag under one mutex,
 * and the worker releases it around each export. Records travel in a circle: queued by OnEnd,
 * moved into a batch, exported, cleared, put on the free list and given out by a later OnEnd.
 * Shutdown sets the flag, wakes the worker and joins it after its final flush.
 */
#include "observability/batch_span_processor.h"

#include <algorithm>
#include <iterator>

namespace cryptoengine::observability {

using SystemClock = std::chrono::system_clock;

namespace {

// A batch size of 0 would make TakeBatch take nothing, and the final flush in Run would then loop
// forever on a queue that never shrinks.
BatchOptions AtLeastOnePerBatch(BatchOptions options) {
  options.max_export_batch_size =
      std::max<size_t>(1, options.max_export_batch_size);
  return options;
}

}  // namespace

BatchSpanProcessor::BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter,
                                       BatchOptions options,
                                       ExportErrorHandler on_error)
    : exporter_(std::move(exporter)),
      options_(AtLeastOnePerBatch(options)),
      on_error_(std::move(on_error)) {
  queue_.reserve(options_.max_queue_size);
  // Started last, when the members that Run uses are constructed and the queue has its full
  // capacity.
  thread_ = std::thread([this] { Run(); });
}

BatchSpanProcessor::~BatchSpanProcessor() { (void)Shutdown(); }

std::unique_ptr<SpanData> BatchSpanProcessor::OnEnd(
    std::unique_ptr<SpanData> span) {
  std::unique_ptr<SpanData> spare;
  bool batch_ready = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_ || queue_.size() >= options_.max_queue_size) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      spare = std::move(span);
    } else {
      queue_.push_back(std::move(span));
      // Equality wakes the worker once per filling: with a batch size of 4 the fourth waiting span
      // notifies and the fifth does not. A worker busy exporting misses the notification but tests
      // the queue size again before it sleeps.
      batch_ready = queue_.size() == options_.max_export_batch_size;
      if (!free_.empty()) {
        spare = std::move(free_.back());
        free_.pop_back();
      }
    }
  }
  if (batch_ready) wake_.notify_one();
  // A no-op on a recycled record, which is already cleared.
  if (spare) spare->Clear();
  return spare;
}

Status BatchSpanProcessor::Shutdown() {
  {
    std::lock_guard lock(mu_);
    // Makes the destructor harmless after an explicit Shutdown, since a thread can be joined only
    // once.
    if (stopping_) return {};
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
  return final_flush_;
}

void BatchSpanProcessor::TakeBatch(
    std::vector<std::unique_ptr<SpanData>>& batch) {
  const size_t n = std::min(queue_.size(), options_.max_export_batch_size);
  std::move(queue_.begin(), queue_.begin() + n, std::back_inserter(batch));
  queue_.erase(queue_.begin(), queue_.begin() + n);
}

void BatchSpanProcessor::Recycle(
    std::vector<std::unique_ptr<SpanData>>& batch) {
  for (std::unique_ptr<SpanData>& span : batch) {
    // Caps the idle records at the queue size; those left in the batch are freed by the clear
    // below.
    if (free_.size() == options_.max_queue_size) break;
    free_.push_back(std::move(span));
  }
  batch.clear();
}

Status BatchSpanProcessor::Export(
    const std::vector<std::unique_ptr<SpanData>>& batch,
    SystemClock::time_point deadline) {
  Status s = exporter_->Export(batch, deadline);
  if (!s && on_error_) on_error_(s.error(), batch.size());
  return s;
}

void BatchSpanProcessor::Run() {
  std::unique_lock lock(mu_);
  std::vector<std::unique_ptr<SpanData>> batch;
  batch.reserve(options_.max_export_batch_size);
  auto next_export = SystemClock::now() + options_.batch_timeout;
  while (!stopping_) {
    // Returns at `next_export` even if the predicate is false, which is how a partial batch gets
    // sent.
    wake_.wait_until(lock, next_export, [this] {
      return stopping_ || queue_.size() >= options_.max_export_batch_size;
    });
    if (stopping_) break;
    if (!queue_.empty()) {
      TakeBatch(batch);
      // OnEnd needs this mutex, so holding it during an export would stall the threads that end
      // spans.
      lock.unlock();
      (void)Export(batch, SystemClock::now() + options_.export_timeout);
      // Clearing frees the spans' own texts here, off the calling threads.
      for (std::unique_ptr<SpanData>& span : batch) span->Clear();
      lock.lock();
      Recycle(batch);
    }
    next_export = SystemClock::now() + options_.batch_timeout;
  }
  // Final flush: everything queued, within one export time limit together.
  const auto deadline = SystemClock::now() + options_.export_timeout;
  while (!queue_.empty()) {
    batch.clear();
    TakeBatch(batch);
    lock.unlock();
    Status s = Export(batch, deadline);
    lock.lock();
    if (!s) {
      // Counts only the spans never tried; the failed batch was already reported through the error
      // handler. Emptying the queue also ends the loop.
      dropped_.fetch_add(queue_.size(), std::memory_order_relaxed);
      queue_.clear();
      final_flush_ = std::move(s);
    }
  }
}

}  // namespace cryptoengine::observability
