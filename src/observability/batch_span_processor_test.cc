/*
 * Runs the batch processor against a fake exporter whose state each test owns, so a test can stall
 * or fail exports and see what arrived. The tests cover sending by size, by timer and at shutdown,
 * dropping when the queue is full or the processor has stopped, and error reporting. Each test
 * declares its state before the processor, because the processor's destructor joins a thread that
 * may still be using that state. The 20 s waits are upper limits that end as soon as their
 * condition holds.
 */
#include "observability/batch_span_processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace cryptoengine::observability {
namespace {

using std::chrono_literals::operator""h;
using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;

// Records the batches it is given; can be made to fail, or to hold every
// export until released.
class FakeExporter final : public SpanExporter {
 public:
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    // Filled by successful exports only, as is `names`: a failing export returns before recording.
    std::vector<size_t> batch_sizes;
    std::vector<std::string> names;
    bool fail = false;
    bool hold = false;
    int exports = 0;  // Export calls begun
  };

  explicit FakeExporter(State& state) : state_(state) {}

  Status Export(std::span<const std::unique_ptr<SpanData>> batch,
                std::chrono::system_clock::time_point) override {
    std::unique_lock lock(state_.mu);
    // Counted before the hold, so that a test can see an export that has begun and is stuck.
    ++state_.exports;
    state_.changed.notify_all();
    state_.changed.wait(lock, [this] { return !state_.hold; });
    if (state_.fail) return Fail("collector down");
    state_.batch_sizes.push_back(batch.size());
    for (const auto& span : batch) state_.names.push_back(span->name);
    state_.changed.notify_all();
    return {};
  }

 private:
  State& state_;
};

std::unique_ptr<SpanData> Named(std::string name) {
  auto span = std::make_unique<SpanData>();
  span->name = std::move(name);
  return span;
}

// The default of one hour keeps the timer out of a test, leaving a full batch or Shutdown as the
// only reasons to export.
BatchOptions Options(size_t queue, size_t batch,
                     std::chrono::nanoseconds timeout = 1h) {
  return BatchOptions{.max_queue_size = queue,
                      .batch_timeout = timeout,
                      .export_timeout = 1s,
                      .max_export_batch_size = batch};
}

TEST(BatchSpanProcessorTest, FullBatchesGoAtOnceAndShutdownFlushesTheRest) {
  FakeExporter::State state;
  BatchSpanProcessor processor(std::make_unique<FakeExporter>(state),
                               Options(100, 4), nullptr);
  // Nine spans in batches of 4 give 4 and 4 by size, and the ninth waits for Shutdown. The split
  // is the same if the worker wakes late and finds all nine, as it takes at most 4 at a time.
  for (int i = 0; i < 9; ++i) processor.OnEnd(Named(std::to_string(i)));
  {
    std::unique_lock lock(state.mu);
    state.changed.wait_for(lock, 20s,
                           [&] { return state.batch_sizes.size() >= 2; });
    ASSERT_GE(state.batch_sizes.size(), 2u);  // no 1 h timer was needed
  }
  ASSERT_TRUE(processor.Shutdown());
  // No lock is needed here: Shutdown has joined the only other thread that touches the state.
  EXPECT_EQ(state.batch_sizes, (std::vector<size_t>{4, 4, 1}));
  EXPECT_EQ(state.names, (std::vector<std::string>{"0", "1", "2", "3", "4", "5",
                                                   "6", "7", "8"}));
  EXPECT_EQ(processor.dropped(), 0u);
}

TEST(BatchSpanProcessorTest, PartialBatchGoesWhenTheBatchTimeoutPasses) {
  FakeExporter::State state;
  BatchSpanProcessor processor(std::make_unique<FakeExporter>(state),
                               Options(100, 512, 20ms), nullptr);
  processor.OnEnd(Named("lonely"));
  // Declared after the processor and so released before its destructor runs; the worker may need
  // this mutex to finish.
  std::unique_lock lock(state.mu);
  state.changed.wait_for(lock, 20s, [&] { return !state.names.empty(); });
  EXPECT_EQ(state.names, std::vector<std::string>{"lonely"});
}

TEST(BatchSpanProcessorTest, StalledExportNeverBlocksSpansItDropsThem) {
  FakeExporter::State state;
  // Set before the processor starts its thread, so it needs no lock.
  state.hold = true;
  BatchSpanProcessor processor(std::make_unique<FakeExporter>(state),
                               Options(8, 2), nullptr);
  // The first full batch is taken by the exporter, which then hangs.
  for (int i = 0; i < 2; ++i) processor.OnEnd(Named("taken"));
  {
    std::unique_lock lock(state.mu);
    state.changed.wait_for(lock, 20s, [&] { return state.exports > 0; });
    ASSERT_EQ(state.exports, 1);
  }
  // The queue holds 8 more; everything after them is dropped at once.
  for (int i = 0; i < 8; ++i) processor.OnEnd(Named("queued"));
  // The export is released only further down, so an OnEnd that waited for it would hang the test
  // here.
  for (int i = 0; i < 1000; ++i) processor.OnEnd(Named("dropped"));
  EXPECT_EQ(processor.dropped(), 1000u);
  {
    std::lock_guard lock(state.mu);
    state.hold = false;
  }
  state.changed.notify_all();
  ASSERT_TRUE(processor.Shutdown());
  std::lock_guard lock(state.mu);
  // The 2 spans held in the exporter and the 8 that were queued.
  EXPECT_EQ(state.names.size(), 10u);
  EXPECT_EQ(std::count(state.names.begin(), state.names.end(), "dropped"), 0);
}

TEST(BatchSpanProcessorTest, FailedExportsAreReportedAndShutdownFails) {
  FakeExporter::State state;
  state.fail = true;
  std::vector<std::pair<std::string, size_t>> reported;
  BatchSpanProcessor processor(std::make_unique<FakeExporter>(state),
                               Options(100, 3),
                               [&](const Error& e, size_t lost) {
                                 reported.emplace_back(e.message(), lost);
                               });
  for (int i = 0; i < 5; ++i) processor.OnEnd(Named("x"));
  Status s = processor.Shutdown();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "collector down");
  // Only the first report is certain. If 3 spans fail before Shutdown, the flush fails with the
  // other 2 and makes a second report; if the flush itself takes the 3, the other 2 are dropped
  // without one.
  ASSERT_FALSE(reported.empty());
  EXPECT_EQ(reported[0], (std::pair<std::string, size_t>{"collector down", 3}));
  // A second shutdown has nothing to do.
  EXPECT_TRUE(processor.Shutdown());
}

TEST(BatchSpanProcessorTest, SpansAfterShutdownAreDropped) {
  FakeExporter::State state;
  BatchSpanProcessor processor(std::make_unique<FakeExporter>(state),
                               Options(100, 4), nullptr);
  // Nothing was queued, so no export runs and the flush result keeps its initial success.
  ASSERT_TRUE(processor.Shutdown());
  processor.OnEnd(Named("late"));
  EXPECT_EQ(processor.dropped(), 1u);
  std::lock_guard lock(state.mu);
  EXPECT_TRUE(state.names.empty());
}

}  // namespace
}  // namespace cryptoengine::observability
