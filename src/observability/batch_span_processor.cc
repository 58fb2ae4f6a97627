#include "observability/batch_span_processor.h"

#include <algorithm>
#include <iterator>

namespace cryptoengine::observability {

using SystemClock = std::chrono::system_clock;

namespace {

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
  thread_ = std::thread([this] { Run(); });
}

BatchSpanProcessor::~BatchSpanProcessor() { (void)Shutdown(); }

void BatchSpanProcessor::OnEnd(SpanData span) {
  bool batch_ready = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_ || queue_.size() >= options_.max_queue_size) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    queue_.push_back(std::move(span));
    batch_ready = queue_.size() == options_.max_export_batch_size;
  }
  if (batch_ready) wake_.notify_one();
}

Status BatchSpanProcessor::Shutdown() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return {};
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
  return final_flush_;
}

std::vector<SpanData> BatchSpanProcessor::TakeBatch() {
  std::vector<SpanData> batch;
  const size_t n = std::min(queue_.size(), options_.max_export_batch_size);
  batch.reserve(n);
  std::move(queue_.begin(), queue_.begin() + n, std::back_inserter(batch));
  queue_.erase(queue_.begin(), queue_.begin() + n);
  return batch;
}

Status BatchSpanProcessor::Export(const std::vector<SpanData>& batch,
                                  SystemClock::time_point deadline) {
  Status s = exporter_->Export(batch, deadline);
  if (!s && on_error_) on_error_(s.error(), batch.size());
  return s;
}

void BatchSpanProcessor::Run() {
  std::unique_lock lock(mu_);
  auto next_export = SystemClock::now() + options_.batch_timeout;
  while (!stopping_) {
    wake_.wait_until(lock, next_export, [this] {
      return stopping_ || queue_.size() >= options_.max_export_batch_size;
    });
    if (stopping_) break;
    if (!queue_.empty()) {
      std::vector<SpanData> batch = TakeBatch();
      lock.unlock();
      (void)Export(batch, SystemClock::now() + options_.export_timeout);
      lock.lock();
    }
    next_export = SystemClock::now() + options_.batch_timeout;
  }
  // Final flush: everything queued, within one export time limit together.
  const auto deadline = SystemClock::now() + options_.export_timeout;
  while (!queue_.empty()) {
    std::vector<SpanData> batch = TakeBatch();
    lock.unlock();
    Status s = Export(batch, deadline);
    lock.lock();
    if (!s) {
      dropped_.fetch_add(queue_.size(), std::memory_order_relaxed);
      queue_.clear();
      final_flush_ = std::move(s);
    }
  }
}

}  // namespace cryptoengine::observability
