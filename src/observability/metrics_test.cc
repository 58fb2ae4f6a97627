/*
 * Checks that counters keep their identity, that the text output is ordered and escaped, and that
 * no count is lost between threads. Each test has its own registry, so counts do not carry over.
 * Expose also returns process metrics, so the checks look for fragments instead of comparing the
 * whole text.
 */
#include "observability/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "observability/metrics_test_util.h"

namespace cryptoengine::observability {
namespace {

using ::testing::HasSubstr;

TEST(MetricsTest, SeriesAreCreatedAtZeroAndKeptByLabels) {
  MetricsRegistry registry;
  CounterFamily& calls = registry.Counter("calls_total", "Calls.", {"method"});
  // Held while other series are added, to show that references stay valid. It ends at 1 + 4 = 5
  // because the second lookup reaches the same counter.
  Counter& a = calls.WithLabels({"A"});
  EXPECT_EQ(a.Value(), 0u);
  a.Inc();
  calls.WithLabels({"A"}).Inc(4);
  EXPECT_EQ(&calls.WithLabels({"A"}), &a);
  EXPECT_EQ(a.Value(), 5u);
  EXPECT_EQ(calls.WithLabels({"B"}).Value(), 0u);

  // Asking again by name gives the same family, whatever else is passed.
  EXPECT_EQ(&registry.Counter("calls_total", "Other.", {}), &calls);
}

TEST(MetricsTest, ExposeOrdersFamiliesAndSeriesAndEscapes) {
  MetricsRegistry registry;
  // Families and series are created out of order, b_total before a_total and "z" before "a", so
  // sorted output cannot come from creation order.
  CounterFamily& b =
      registry.Counter("b_total", "Help with \\ and\nbreak.", {"kind", "code"});
  b.WithLabels({"z", "OK"}).Inc(2);
  b.WithLabels({"a \"quoted\"", "back\\slash\nline"}).Inc();
  registry.Counter("a_total", "Plain.", {}).WithLabels({}).Inc(7);
  // Wrong arity is padded, never a malformed line.
  registry.Counter("c_total", "Padded.", {"x", "y"}).WithLabels({"only"});

  const std::string text = registry.Expose();
  // One string covers three neighbouring families, so it also fails if anything is written between
  // them. The process metrics sort after c_total.
  EXPECT_THAT(text, HasSubstr("# HELP a_total Plain.\n"
                              "# TYPE a_total counter\n"
                              "a_total 7\n"
                              "# HELP b_total Help with \\\\ and\\nbreak.\n"
                              "# TYPE b_total counter\n"
                              "b_total{kind=\"a \\\"quoted\\\"\","
                              "code=\"back\\\\slash\\nline\"} 1\n"
                              "b_total{kind=\"z\",code=\"OK\"} 2\n"
                              "# HELP c_total Padded.\n"
                              "# TYPE c_total counter\n"
                              "c_total{x=\"only\",y=\"\"} 0\n"));
}

TEST(MetricsTest, ExposeIncludesProcessMetrics) {
  MetricsRegistry registry;
  const std::string text = registry.Expose();
  // Only the type lines are compared, since the values depend on the machine and the run.
  for (const char* type :
       {"# TYPE process_cpu_seconds_total counter\n",
        "# TYPE process_resident_memory_bytes gauge\n",
        "# TYPE process_virtual_memory_bytes gauge\n",
        "# TYPE process_open_fds gauge\n", "# TYPE process_max_fds gauge\n",
        "# TYPE process_start_time_seconds gauge\n"}) {
    EXPECT_THAT(text, HasSubstr(type));
  }
}

TEST(MetricsTest, ExpositionPassesPromtool) {
  if (!HavePromtool()) GTEST_SKIP() << kPromtool << " is not installed";
  MetricsRegistry registry;
  CounterFamily& started =
      registry.Counter("grpc_server_started_total",
                       "Total number of RPCs started on the server.",
                       {"grpc_type", "grpc_service", "grpc_method"});
  started.WithLabels({"unary", "svc.S", "Get"}).Inc();
  // This series is never counted, so it is exposed as 0. Its label needs all three escapes: quote,
  // backslash and line feed.
  started.WithLabels({"unary", "svc.S", "a\"b\\c\nd"});
  // A help text keeps its quote unescaped, unlike a label value, and non-ASCII bytes are passed
  // through as they are.
  registry.Counter("odd_help_total", "Quote \" backslash \\ line\nfeed.", {"v"})
      .WithLabels({"\xD0\x96 \\ \" \n"})
      .Inc(3);
  const std::string text = registry.Expose();
  EXPECT_EQ(PromtoolProblems(text), "") << text;
}

TEST(MetricsTest, ConcurrentCountingLosesNothing) {
  MetricsRegistry registry;
  CounterFamily& family = registry.Counter("hits_total", "Hits.", {"shard"});
  constexpr int kThreads = 4;
  constexpr int kPerThread = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        family.WithLabels({"shared"}).Inc();
        // Creates series while other threads look them up. Thread 1 uses 10000 to 10009, so the
        // four threads add 40 distinct keys without overlap.
        family.WithLabels({std::to_string(t * kPerThread + i % 10)});
      }
    });
  }
  // Counting uses relaxed atomics; joining is what makes each thread's additions visible to the
  // read below.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(family.WithLabels({"shared"}).Value(),
            static_cast<uint64_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace cryptoengine::observability
