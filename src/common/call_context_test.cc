/*
 * Exercises CallContext, ContextTicker, DeadlineAfter and SpanContext without sleeping: deadlines
 * are placed in the past or far in the future, and cancellation is triggered by hand through a
 * stop_source.
 */
#include "common/call_context.h"

#include <gtest/gtest.h>

#include "common/context_ticker.h"

namespace cryptoengine {
namespace {

using Clock = CallContext::Clock;

TEST(CallContextTest, BackgroundIsNeverDone) {
  CallContext ctx;
  EXPECT_FALSE(ctx.Done());
  // Err returns a Status, so has_value() means success, that is, the call may go on.
  EXPECT_TRUE(ctx.Err().has_value());
  EXPECT_TRUE(ctx.request_id().empty());
  EXPECT_FALSE(ctx.span().IsValid());
}

TEST(CallContextTest, DeadlineKeepsTheEarlierAndEndsTheCall) {
  // Already a second in the past, so the call is done at once. The later deadline applied next
  // must not extend it.
  const auto soon = Clock::now() - std::chrono::seconds(1);
  CallContext ctx = CallContext().WithDeadline(soon).WithDeadline(
      Clock::now() + std::chrono::hours(1));
  EXPECT_EQ(ctx.deadline(), soon);
  ASSERT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err().error().message(), "context deadline exceeded");
}

// The child copies the parent's stop token, and both refer to the same source, so a stop requested
// after the copy still reaches the child. The request ID set on the child must not appear in the
// parent.
TEST(CallContextTest, CancellationReachesDerivedContexts) {
  std::stop_source source;
  CallContext parent = CallContext().WithStopToken(source.get_token());
  CallContext child = parent.WithRequestID("abc");
  EXPECT_FALSE(child.Done());
  source.request_stop();
  ASSERT_TRUE(child.Done());
  EXPECT_EQ(child.Err().error().message(), "context canceled");
  EXPECT_EQ(child.request_id(), "abc");
  EXPECT_TRUE(parent.request_id().empty());
}

TEST(ContextTickerTest, LooksFirstThenOncePerInterval) {
  std::stop_source source;
  const CallContext ctx = CallContext().WithStopToken(source.get_token());
  ContextTicker ticker(ctx, 4);
  // The first Tick looks at the context, while it is still live; the stop comes afterwards and has
  // to wait for the next look.
  ASSERT_TRUE(ticker.Tick().has_value());
  source.request_stop();
  // Units 2..4 fall before the next look; the fifth reaches it.
  for (int i = 2; i <= 4; ++i) EXPECT_TRUE(ticker.Tick().has_value()) << i;
  Status st = ticker.Tick();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "context canceled");
}

TEST(ContextTickerTest, ALargeStepReachesTheNextLookAtOnce) {
  std::stop_source source;
  const CallContext ctx = CallContext().WithStopToken(source.get_token());
  ContextTicker ticker(ctx, 1000);
  ASSERT_TRUE(ticker.Tick().has_value());
  source.request_stop();
  // One step of 1000 units uses up the whole interval, so the stop is seen in this call rather
  // than after 1000 single ticks.
  EXPECT_FALSE(ticker.Tick(1000).has_value());
}

TEST(DeadlineAfterTest, SaturatesAtTheClocksEnds) {
  using std::chrono::nanoseconds;
  const auto hour = std::chrono::hours(1);
  const struct {
    const char* name;
    nanoseconds limit;
    // Zero counts as ended because Err compares with >=, and the clock cannot have moved back
    // since the deadline was computed.
    bool done;  // whether a call with this deadline has already ended
  } cases[] = {
      {"largest limit", nanoseconds::max(), false},
      {"limit past the clock's end", nanoseconds::max() - nanoseconds(1),
       false},
      {"one hour", hour, false},
      {"zero", nanoseconds(0), true},
      {"negative", -hour, true},
      {"most negative", nanoseconds::min(), true},
  };
  for (const auto& c : cases) {
    // Taken before the call, so the deadline of a limit of an hour or more must be at least
    // `before` + 1 hour. A sum that wrapped into the past would fail this.
    const auto before = Clock::now();
    const Clock::time_point deadline = DeadlineAfter(c.limit);
    EXPECT_EQ(CallContext().WithDeadline(deadline).Done(), c.done) << c.name;
    if (c.limit >= hour) {
      EXPECT_GE(deadline, before + hour) << c.name;
    } else {
      // For zero or negative limits, the deadline may not lie later than the time read after the
      // call.
      EXPECT_LE(deadline, Clock::now()) << c.name;
    }
  }
  EXPECT_EQ(DeadlineAfter(nanoseconds::max()), Clock::time_point::max());
  EXPECT_EQ(DeadlineAfter(nanoseconds::min()), Clock::time_point::min());
}

TEST(SpanContextTest, ValidOnlyWithBothIdentifiers) {
  SpanContext span;
  // The last byte of one identifier and the first of the other are set, so the hex checks below
  // prove byte order and leading zeros as well as digits.
  span.trace_id[15] = 0xab;
  // One identifier alone is not enough: the span identifier is still all zero here.
  EXPECT_FALSE(span.IsValid());
  span.span_id[0] = 0x01;
  EXPECT_TRUE(span.IsValid());
  EXPECT_EQ(span.TraceIDHex(), "000000000000000000000000000000ab");
  EXPECT_EQ(span.SpanIDHex(), "0100000000000000");
}

}  // namespace
}  // namespace cryptoengine
