#include "observability/trace_ids.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace cryptoengine::observability {
namespace {

// Each thread draws its own random blocks: IDs drawn on different threads (and
// many on one) must never repeat, and none may be all zero.
TEST(TraceIDsTest, UniqueAcrossThreadsAndNeverZero) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  std::vector<std::vector<std::array<uint8_t, 16>>> traces(kThreads);
  std::vector<std::vector<std::array<uint8_t, 8>>> spans(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        traces[t].push_back(NewTraceID());
        spans[t].push_back(NewSpanID());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::set<std::array<uint8_t, 16>> trace_set;
  std::set<std::array<uint8_t, 8>> span_set;
  for (int t = 0; t < kThreads; ++t) {
    trace_set.insert(traces[t].begin(), traces[t].end());
    span_set.insert(spans[t].begin(), spans[t].end());
  }
  EXPECT_EQ(trace_set.size(), size_t{kThreads * kPerThread});
  EXPECT_EQ(span_set.size(), size_t{kThreads * kPerThread});
  EXPECT_FALSE(trace_set.contains({}));
  EXPECT_FALSE(span_set.contains({}));
}

}  // namespace
}  // namespace cryptoengine::observability
