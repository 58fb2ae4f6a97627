/*
 * Exercises the span starter against a fake tracer that records each start and marks each end. The
 * tests follow a span from publication through start, context hand-down and end, and also cover
 * the state without a tracer and nested publications. The published tracer is shared by the whole
 * process, so each test lets its publication go before it returns. The name parser is checked on
 * its own with plain signatures.
 */
#include "observability/spans.h"

#include <gtest/gtest.h>

#include <deque>

namespace cryptoengine::observability::spans {
namespace {

struct Recorded {
  std::string name;
  SpanContext parent;
  std::vector<Attribute> attributes;
  bool ended = false;
};

class FakeTracer : public Tracer {
 public:
  // The new span's ID is its position in the record, counted from 1, so the first two spans get
  // different, non-zero IDs and a child can be told from its parent.
  SpanHandle* StartSpan(std::string_view name, const SpanContext& parent,
                        std::vector<Attribute> attributes,
                        SpanContext& context) override {
    recorded.push_back({std::string(name), parent, std::move(attributes)});
    context = parent;
    context.trace_id[0] = 1;
    context.span_id[0] = static_cast<uint8_t>(recorded.size());
    return reinterpret_cast<SpanHandle*>(&recorded.back());
  }
  void EndSpan(SpanHandle* span) override {
    reinterpret_cast<Recorded*>(span)->ended = true;
  }
  // A deque, because the handles are pointers to its elements: push_back on a deque leaves earlier
  // elements where they are, while a vector could move them.
  std::deque<Recorded> recorded;
};

TEST(SpansTest, WithoutTracerTheCallersContextComesBack) {
  CallContext ctx = CallContext().WithRequestID("r1");
  ScopedSpan span = Start(ctx, {{"query_type", 1}});
  // Comparing addresses, not contents, shows that the caller's own object comes back and no copy
  // was made.
  EXPECT_EQ(&span.context(), &ctx);
  span.End();
  // A second End must be harmless, since the destructor calls it once more in any case.
  span.End();
  ScopedSpan named = StartNamed(ctx, "x");
  EXPECT_EQ(&named.context(), &ctx);
}

TEST(SpansTest, PublishedTracerStartsNamedChildSpans) {
  FakeTracer tracer;
  const TracerPublication publication(tracer);
  CallContext ctx = CallContext().WithRequestID("r1");
  {
    // The default source_location argument is evaluated at this call, so the span takes the name
    // of the test body. The "{anonymous}" spelling expected below is GCC's.
    ScopedSpan outer =
        Start(ctx, {{"query_type", 2}, {"ok", true}, {"tag", "x"}});
    ASSERT_EQ(tracer.recorded.size(), 1u);
    EXPECT_EQ(
        tracer.recorded[0].name,
        "cryptoengine::observability::spans::{anonymous}::"
        "SpansTest_PublishedTracerStartsNamedChildSpans_Test::TestBody");
    EXPECT_TRUE(outer.context().span().IsValid());
    EXPECT_EQ(outer.context().request_id(), "r1");
    const auto& attrs = tracer.recorded[0].attributes;
    EXPECT_EQ(std::get<int64_t>(attrs[0].value), 2);
    EXPECT_EQ(std::get<bool>(attrs[1].value), true);
    EXPECT_EQ(std::get<std::string>(attrs[2].value), "x");

    // The inner span keeps a pointer to the context held inside `outer`, so `outer` must outlive
    // it. Reverse destruction order ensures that, and both end before the publication goes.
    ScopedSpan inner = StartNamed(outer.context(), "inner");
    EXPECT_EQ(tracer.recorded[1].parent.span_id,
              outer.context().span().span_id);
  }
  EXPECT_TRUE(tracer.recorded[0].ended);
  EXPECT_TRUE(tracer.recorded[1].ended);
}

TEST(SpansTest, APublicationWithdrawsOnlyItsOwnTracer) {
  FakeTracer first, second;
  const CallContext ctx;
  {
    const TracerPublication outer(first);
    {
      const TracerPublication inner(second);
      // The returned span is a temporary that ends with this statement, while the second tracer is
      // still published.
      StartNamed(ctx, "to second");
    }
    // The inner publication replaced the outer one and took only its own
    // tracer away.
    ScopedSpan none = StartNamed(ctx, "to nobody");
    EXPECT_EQ(&none.context(), &ctx);
  }
  const TracerPublication again(first);
  StartNamed(ctx, "to first");
  EXPECT_EQ(first.recorded.size(), 1u);
  EXPECT_EQ(first.recorded[0].name, "to first");
  ASSERT_EQ(second.recorded.size(), 1u);
  EXPECT_EQ(second.recorded[0].name, "to second");
  EXPECT_TRUE(second.recorded[0].ended);
}

TEST(QualifiedNameTest, StripsReturnTypeAndParameters) {
  struct Case {
    std::string_view signature;
    std::string_view want;
  };
  // The scan runs backwards from the first '('. For "void f()" it stops at the space at index 4
  // and keeps "f"; for the map signature it stops at the space after '>', before it reaches the
  // one inside the brackets.
  const Case cases[] = {
      {"grpc::Status "
       "cryptoengine::rpc::Server::CreateSession(grpc::ServerContext*)",
       "cryptoengine::rpc::Server::CreateSession"},
      {"void f()", "f"},
      {"std::map<int, int> ns::g(int)", "ns::g"},
      {"", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(QualifiedName(c.signature), c.want);
}

}  // namespace
}  // namespace cryptoengine::observability::spans
