/*
 * Checks the tracer from configuration to the wire. The configuration tests look only at
 * NewConfig's defaults, option order and error texts; the fixture tests build a KTracer aimed at a
 * local OTLP collector, start and end spans, and compare what the collector received. Export runs
 * in the background, so a test reads the collector only after Shutdown has flushed the queue or
 * after waiting for a known number of spans. The last test points the tracer at a port nobody
 * serves, to see where the failure surfaces.
 */
#include "observability/tracer.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "observability/otlp_collector_test_util.h"

namespace cryptoengine::observability {
namespace {

namespace trace = opentelemetry::proto::trace::v1;

TEST(TracerConfigTest, DefaultsThenOptions) {
  Result<TracerConfig> config = NewConfig("svc", "prod", "collector");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->AgentPort, 4317);
  EXPECT_EQ(config->MaxQueueSize, 2048u);
  EXPECT_EQ(config->BatchTimeout, std::chrono::seconds(5));
  EXPECT_EQ(config->ExportTimeout, std::chrono::seconds(30));
  EXPECT_EQ(config->MaxExportBatchSize, 512u);
  // service.name is absent here because it joins the resource only when the tracer is built.
  EXPECT_EQ(config->Tags, (std::vector<std::pair<std::string, std::string>>{
                              {"service.environment", "prod"}}));
  // The port option applies unconditionally, 0 included; the last one wins.
  EXPECT_EQ(NewConfig("svc", "prod", "h", {WithAgentPort(0)})->AgentPort, 0);
  EXPECT_EQ(NewConfig("svc", "prod", "h", {WithAgentPort(1), WithAgentPort(-4)})
                ->AgentPort,
            -4);
}

// The checks run in the order service name, environment, host, and stop at the first failure. With
// all three empty only the service name is reported; each later row fills in the fields checked
// before the one it expects to fail.
TEST(TracerConfigTest, ValidationOrderAndTexts) {
  struct Case {
    const char* service;
    const char* environment;
    const char* host;
    const char* error;
  };
  const Case cases[] = {
      {"", "", "", "validating config: empty service name"},
      {"", "prod", "h", "validating config: empty service name"},
      {"svc", "", "", "validating config: empty environment"},
      {"svc", "prod", "", "validating config: empty host"},
  };
  for (const Case& c : cases) {
    Result<TracerConfig> config = NewConfig(c.service, c.environment, c.host);
    ASSERT_FALSE(config) << c.error;
    EXPECT_EQ(config.error().message(), c.error);
  }
  // The same host failure seen through InitKTracer, which puts its own prefix in front of
  // NewConfig's text, so both prefixes appear, outermost first.
  Result<std::unique_ptr<KTracer>> tracer =
      InitKTracer("prod", "", 4317, "svc", 1, nullptr);
  ASSERT_FALSE(tracer);
  EXPECT_EQ(tracer.error().message(),
            "creating kTracer config: validating config: empty host");
}

class TracerTest : public ::testing::Test {
 protected:
  // Builds a tracer that exports to collector_. With `batch` 1 each ended span can go out in a
  // request of its own; the default of 512 lets the spans of a short test wait for Shutdown's
  // flush.
  std::unique_ptr<KTracer> NewTracer(double fraction, size_t batch = 512) {
    Result<TracerConfig> config = NewConfig("svc", "test", "127.0.0.1",
                                            {WithAgentPort(collector_.port())});
    config->MaxExportBatchSize = batch;
    Result<std::unique_ptr<KTracer>> tracer = NewKTracer(
        *config, Sampler::ParentBasedTraceIDRatio(fraction), nullptr);
    return std::move(*tracer);
  }

  // A fixture member, so it outlives the tracers, which are locals of the test bodies, and can
  // still receive what they flush.
  OtlpCollector collector_;
};

TEST_F(TracerTest, ExportsSampledSpansWithParentsResourceAndScope) {
  ::setenv("OTEL_RESOURCE_ATTRIBUTES", "host.name=box,service.name=env", 1);
  // The resource variables have to be set while the tracer is being built, since that is when they
  // are read. They are unset right after so that later tests do not inherit them.
  std::unique_ptr<KTracer> tracer = NewTracer(1);
  ::unsetenv("OTEL_RESOURCE_ATTRIBUTES");

  SpanContext child_context;
  SpanContext root_context;
  {
    TraceSpan root = tracer->Start("root", SpanContext(), SpanKind::kServer,
                                   {{"rpc.system", "grpc"}});
    root_context = root.context();
    // The other way to start a span: a handle that must be given back to EndSpan, with the new
    // context returned through the last argument.
    spans::SpanHandle* child =
        tracer->StartSpan("child", root.context(), {{"n", 7}}, child_context);
    root.AddEvent("message", {{"message.id", 1}});
    root.SetStatus(SpanStatus::kError, "bad");
    // Ends the child while root is still open; root ends when the block closes, which fixes the
    // order the collector sees.
    tracer->EndSpan(child);
  }
  EXPECT_TRUE(root_context.sampled);
  EXPECT_EQ(child_context.trace_id, root_context.trace_id);
  EXPECT_NE(child_context.span_id, root_context.span_id);
  // Flushes both queued spans, so the collector's list is complete when it is read below.
  ASSERT_TRUE(tracer->Shutdown());

  const std::vector<ReceivedSpan> spans = collector_.Spans();
  ASSERT_EQ(spans.size(), 2u);
  // Children end first.
  const trace::Span& child = spans[0].span;
  const trace::Span& root = spans[1].span;
  EXPECT_EQ(child.name(), "child");
  EXPECT_EQ(child.kind(), trace::Span::SPAN_KIND_INTERNAL);
  EXPECT_EQ(HexOf(child.parent_span_id()), root_context.SpanIDHex());
  EXPECT_EQ(AttributeText(child.attributes(), "n"), "7");
  EXPECT_EQ(root.name(), "root");
  EXPECT_EQ(root.kind(), trace::Span::SPAN_KIND_SERVER);
  // Root was started under an invalid context, which begins a new trace without a parent.
  EXPECT_TRUE(root.parent_span_id().empty());
  EXPECT_EQ(HexOf(root.trace_id()), root_context.TraceIDHex());
  EXPECT_EQ(root.status().code(), trace::Status::STATUS_CODE_ERROR);
  EXPECT_EQ(root.status().message(), "bad");
  ASSERT_EQ(root.events_size(), 1);
  // Equality is allowed, as two clock readings this close together may be the same.
  EXPECT_LE(root.start_time_unix_nano(), root.end_time_unix_nano());

  // Tags (and the configured service name) win over the environment.
  EXPECT_EQ(spans[1].resource,
            (std::map<std::string, std::string>{{"host.name", "box"},
                                                {"service.environment", "test"},
                                                {"service.name", "svc"}}));
  // The instrumentation scope is named after the configured ServiceName, not the one from the
  // environment.
  EXPECT_EQ(spans[1].scope, "svc");
}

TEST_F(TracerTest, UnsampledSpansGetIDsButAreNeverExported) {
  std::unique_ptr<KTracer> tracer = NewTracer(0);
  SpanContext remote_unsampled;
  // Nonzero IDs make this a valid parent; all-zero IDs would count as no parent, and the spans
  // below would start new traces.
  remote_unsampled.trace_id.fill(3);
  remote_unsampled.span_id.fill(4);
  remote_unsampled.trace_state = "k=v";
  // Differs from the first parent in the sampled flag alone, so that flag is what decides between
  // the next two outcomes.
  SpanContext remote_sampled = remote_unsampled;
  remote_sampled.sampled = true;

  // Without a parent the ratio decides, and 0 samples nothing, yet the span still gets valid IDs.
  TraceSpan root = tracer->Start("root", SpanContext(), SpanKind::kServer);
  EXPECT_TRUE(root.context().IsValid());
  EXPECT_FALSE(root.context().sampled);
  EXPECT_FALSE(root.IsRecording());

  // An unsampled parent keeps its child unsampled; the trace ID carries on while the span ID is
  // new.
  TraceSpan unsampled =
      tracer->Start("unsampled", remote_unsampled, SpanKind::kServer);
  EXPECT_EQ(unsampled.context().trace_id, remote_unsampled.trace_id);
  EXPECT_NE(unsampled.context().span_id, remote_unsampled.span_id);
  EXPECT_FALSE(unsampled.IsRecording());

  // The parent's sampled flag outweighs the ratio of 0, so this span records and is the only one
  // to reach the collector.
  TraceSpan continued =
      tracer->Start("continued", remote_sampled, SpanKind::kServer);
  EXPECT_TRUE(continued.IsRecording());
  EXPECT_EQ(continued.context().trace_state, "k=v");
  root.End();
  unsampled.End();
  continued.End();
  continued.End();  // a second End does nothing
  ASSERT_TRUE(tracer->Shutdown());

  const std::vector<ReceivedSpan> spans = collector_.Spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].span.name(), "continued");
  EXPECT_EQ(HexOf(spans[0].span.parent_span_id()), remote_sampled.SpanIDHex());
  EXPECT_EQ(spans[0].span.trace_state(), "k=v");

  // After shutdown spans still start, and nothing more is exported.
  TraceSpan late = tracer->Start("late", remote_sampled, SpanKind::kInternal);
  // The parent is sampled, so it is the shutdown, not the sampler, that keeps this span from the
  // collector.
  late.End();
  EXPECT_EQ(collector_.Spans().size(), 1u);
}

TEST_F(TracerTest, EventsBeyondTheLimitAreCountedAsDropped) {
  std::unique_ptr<KTracer> tracer = NewTracer(1);
  {
    TraceSpan span = tracer->Start("busy", SpanContext(), SpanKind::kServer);
    // Adds 128 + 5 = 133 events: the first 128 are kept and the remaining 5 only raise the dropped
    // count.
    for (size_t i = 0; i < TraceSpan::kMaxEvents + 5; ++i) {
      span.AddEvent("message", {});
    }
  }
  ASSERT_TRUE(tracer->Shutdown());
  const std::vector<ReceivedSpan> spans = collector_.Spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].span.events_size(),
            static_cast<int>(TraceSpan::kMaxEvents));
  EXPECT_EQ(spans[0].span.dropped_events_count(), 5u);
}

// Span records and export requests are reused: the bare spans that follow
// a full one, each exported on its own, carry nothing of it. (A record comes
// back to the tracer when the next span after its export ends, so the
// second bare span is the one that may be recorded in the full one's.)
TEST_F(TracerTest, ReusedRecordsCarryNothingOver) {
  // One span per batch makes each export happen on its own, so that a record can come back and be
  // reused between spans.
  std::unique_ptr<KTracer> tracer = NewTracer(1, /*batch=*/1);
  SpanContext remote;
  remote.trace_id.fill(3);
  remote.span_id.fill(4);
  remote.sampled = true;
  remote.trace_state = "k=v";
  const auto shared = std::make_shared<const std::vector<spans::Attribute>>(
      std::vector<spans::Attribute>{{"rpc.service", "S"}});
  // Repeats the pattern so that reuse gets many chances to show; each round sends one full span
  // and two bare ones.
  constexpr size_t kRounds = 20;
  size_t exported = 0;
  // Blocks until the collector holds every span ended so far. The exact comparison works because
  // only one span is under way at a time: the count cannot jump past `exported`.
  const auto wait_for_export = [&] {
    ++exported;
    collector_.WaitFor([&](const auto& s) { return s.size() == exported; });
  };
  for (size_t i = 0; i < kRounds; ++i) {
    {
      TraceSpan full =
          tracer->Start("a full span with a long name", remote,
                        SpanKind::kServer, {{"rpc.system", "grpc"}});
      full.SetAttribute({"rpc.grpc.status_code", 13});
      // Set after the span's own attributes, yet expected ahead of them in the export.
      full.SetSharedAttributes(shared);
      full.AddEvent("message", {{"message.type", "RECEIVED"}});
      full.SetStatus(SpanStatus::kError, "a failure with a long message");
    }
    wait_for_export();
    for (int bare = 0; bare < 2; ++bare) {
      // Ends the temporary explicitly; its destructor then calls End again, which does nothing.
      tracer->Start("bare", SpanContext(), SpanKind::kInternal).End();
      wait_for_export();
    }
  }
  ASSERT_TRUE(tracer->Shutdown());

  const std::vector<ReceivedSpan> spans = collector_.Spans();
  // 20 rounds of three spans make 60, in the order they ended: index 0, 3, 6 and so on is the full
  // span, and the two after it are bare.
  ASSERT_EQ(spans.size(), 3 * kRounds);
  for (size_t i = 0; i < spans.size(); ++i) {
    const trace::Span& span = spans[i].span;
    EXPECT_EQ(spans[i].resource.at("service.name"), "svc") << i;
    if (i % 3 == 0) {
      EXPECT_EQ(span.name(), "a full span with a long name") << i;
      // Shared attributes come first, then the span's own in order.
      ASSERT_EQ(span.attributes_size(), 3) << i;
      EXPECT_EQ(span.attributes(0).key(), "rpc.service") << i;
      EXPECT_EQ(span.attributes(1).key(), "rpc.system") << i;
      EXPECT_EQ(span.attributes(2).key(), "rpc.grpc.status_code") << i;
      EXPECT_EQ(span.events_size(), 1) << i;
      EXPECT_EQ(span.trace_state(), "k=v") << i;
      continue;
    }
    EXPECT_EQ(span.name(), "bare") << i;
    EXPECT_EQ(span.kind(), trace::Span::SPAN_KIND_INTERNAL) << i;
    EXPECT_TRUE(span.parent_span_id().empty()) << i;
    EXPECT_TRUE(span.trace_state().empty()) << i;
    EXPECT_EQ(span.attributes_size(), 0) << i;
    EXPECT_EQ(span.events_size(), 0) << i;
    // The full span before set kError with a message, so a leftover status would show here.
    EXPECT_EQ(span.status().code(), trace::Status::STATUS_CODE_UNSET) << i;
    EXPECT_TRUE(span.status().message().empty()) << i;
  }
}

TEST(TracerShutdownTest, UnreachableCollectorFailsOnlyTheFinalFlush) {
  // Building succeeds although nothing can be reached, because the channel connects lazily.
  Result<std::unique_ptr<KTracer>> tracer =
      NewKTracer(*NewConfig("svc", "test", "127.0.0.1", {WithAgentPort(0)}),
                 Sampler::ParentBasedTraceIDRatio(1), nullptr);
  ASSERT_TRUE(tracer);
  (*tracer)->Start("lost", SpanContext(), SpanKind::kServer).End();
  // The ended span is still to be delivered, so the final export fails and Shutdown reports it,
  // with the cause after its own prefix.
  Status s = (*tracer)->Shutdown();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with(
      "shutdowning tracer provider: exporting spans: "))
      << s.error().message();
}

}  // namespace
}  // namespace cryptoengine::observability
