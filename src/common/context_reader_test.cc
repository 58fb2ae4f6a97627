/*
 * Runs a reader over a source that counts its Reads, so a refused Read can be told from one that
 * reached the source. The contexts cover a deadline still ahead, one already past, and a stop
 * requested before or between Reads. No test waits for time to pass: deadlines lie an hour ahead
 * or a millisecond behind.
 */
#include "common/context_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <string>

namespace cryptoengine {
namespace {

// Hands out "ab" per Read and counts the Reads.
class CountingSource final : public ByteSource {
 public:
  Result<size_t> Read(std::span<uint8_t> out) override {
    ++reads;
    // Writes two bytes without looking at the size, so `out` must hold at least 2; ReadFrom offers
    // 8.
    out[0] = 'a';
    out[1] = 'b';
    return 2;
  }
  int reads = 0;
};

Result<size_t> ReadFrom(ByteSource& source) {
  uint8_t buf[8];
  return source.Read(buf);
}

TEST(ContextReaderTest, LiveContextPassesReadsThrough) {
  CountingSource source;
  ContextReader reader(CallContext().WithDeadline(CallContext::Clock::now() +
                                                  std::chrono::hours(1)),
                       source);
  for (int i = 1; i <= 3; ++i) {
    auto n = ReadFrom(reader);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 2u);
    EXPECT_EQ(source.reads, i);
  }
}

TEST(ContextReaderTest, DoneContextFailsWithoutTouchingTheSource) {
  std::stop_source cancelled;
  cancelled.request_stop();
  const struct {
    const char* name;
    CallContext ctx;
    const char* want;
  } cases[] = {
      {"cancelled", CallContext().WithStopToken(cancelled.get_token()),
       "context canceled"},
      {"expired",
       CallContext().WithDeadline(CallContext::Clock::now() -
                                  std::chrono::milliseconds(1)),
       "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingSource source;
    ContextReader reader(c.ctx, source);
    // The second pass shows that the failure repeats instead of being reported once.
    for (int i = 0; i < 2; ++i) {
      auto n = ReadFrom(reader);
      ASSERT_FALSE(n.has_value());
      EXPECT_EQ(n.error().message(), c.want);
    }
    EXPECT_EQ(source.reads, 0);
  }
}

TEST(ContextReaderTest, CancellationStopsTheNextRead) {
  std::stop_source stop;
  CountingSource source;
  ContextReader reader(CallContext().WithStopToken(stop.get_token()), source);
  ASSERT_TRUE(ReadFrom(reader).has_value());
  stop.request_stop();
  auto n = ReadFrom(reader);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message(), "context canceled");
  // Still 1: the Read before the stop was counted, the refused one was not.
  EXPECT_EQ(source.reads, 1);
}

}  // namespace
}  // namespace cryptoengine
