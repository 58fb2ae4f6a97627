#include "common/call_context.h"

#include <gtest/gtest.h>

namespace cryptoengine {
namespace {

using Clock = CallContext::Clock;

TEST(CallContextTest, BackgroundIsNeverDone) {
  CallContext ctx;
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(ctx.Err().has_value());
  EXPECT_TRUE(ctx.request_id().empty());
  EXPECT_FALSE(ctx.span().IsValid());
}

TEST(CallContextTest, DeadlineKeepsTheEarlierAndEndsTheCall) {
  const auto soon = Clock::now() - std::chrono::seconds(1);
  CallContext ctx = CallContext().WithDeadline(soon).WithDeadline(
      Clock::now() + std::chrono::hours(1));
  EXPECT_EQ(ctx.deadline(), soon);
  ASSERT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err().error().message(), "context deadline exceeded");
}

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

TEST(SpanContextTest, ValidOnlyWithBothIdentifiers) {
  SpanContext span;
  span.trace_id[15] = 0xab;
  EXPECT_FALSE(span.IsValid());
  span.span_id[0] = 0x01;
  EXPECT_TRUE(span.IsValid());
  EXPECT_EQ(span.TraceIDHex(), "000000000000000000000000000000ab");
  EXPECT_EQ(span.SpanIDHex(), "0100000000000000");
}

}  // namespace
}  // namespace cryptoengine
