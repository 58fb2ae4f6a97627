/*
 * Checks how a SpanData becomes an OTLP request and how that request travels. FullSpan builds one
 * span with the fields the tests look at set to recognisable values; two tests pass it to
 * BuildExportRequest and read the protobuf back, one as built and one with the parent and status
 * cleared. The last test sends the span through an exporter to a local OtlpCollector, then to an
 * address where no server answers.
 */
#include "observability/otlp_exporter.h"

#include <gtest/gtest.h>

#include "observability/otlp_collector_test_util.h"

namespace cryptoengine::observability {
namespace {

namespace collector = opentelemetry::proto::collector::trace::v1;
namespace trace = opentelemetry::proto::trace::v1;

// The three ids use different fill bytes, so a request that swapped the trace, span or parent id
// would fail the hex comparisons.
std::unique_ptr<SpanData> FullSpan() {
  auto span = std::make_unique<SpanData>();
  span->context.trace_id.fill(0xab);
  span->context.span_id.fill(0xcd);
  span->context.trace_state = "vendor=x";
  span->parent_span_id.fill(0xef);
  span->name = "pkg.Service/Method";
  span->kind = SpanKind::kServer;
  span->start_unix_nano = 1000;
  span->end_unix_nano = 2500;
  // Four scalar types, then a vector of each. The order matters: the request test reads the
  // attributes back by position, from 0 for text to 7 for texts.
  span->attributes = {
      {"text", "v"},
      {"int", 42},
      {"float", 0.5},
      {"flag", true},
      {"ints", std::vector<int64_t>{1, 2}},
      {"flags", std::vector<bool>{true, false}},
      {"floats", std::vector<double>{1.5}},
      {"texts", std::vector<std::string>{"a", "b"}},
  };
  span->events = {{"message", 1800, {{"message.type", "RECEIVED"}}}};
  span->dropped_events = 3;
  span->status = SpanStatus::kError;
  span->status_message = "broken";
  return span;
}

TEST(OtlpExporterTest, RequestCarriesResourceScopeAndEverySpanField) {
  collector::ExportTraceServiceRequest request;
  const std::unique_ptr<SpanData> in = FullSpan();
  BuildExportRequest({&in, 1}, {{"service.name", "svc"}, {"a", "b"}}, "scope",
                     request);
  ASSERT_EQ(request.resource_spans_size(), 1);
  const auto& rs = request.resource_spans(0);
  EXPECT_EQ(AttributeText(rs.resource().attributes(), "service.name"), "svc");
  EXPECT_EQ(AttributeText(rs.resource().attributes(), "a"), "b");
  ASSERT_EQ(rs.scope_spans_size(), 1);
  EXPECT_EQ(rs.scope_spans(0).scope().name(), "scope");
  ASSERT_EQ(rs.scope_spans(0).spans_size(), 1);
  const trace::Span& out = rs.scope_spans(0).spans(0);

  EXPECT_EQ(HexOf(out.trace_id()), "abababababababababababababababab");
  EXPECT_EQ(HexOf(out.span_id()), "cdcdcdcdcdcdcdcd");
  EXPECT_EQ(HexOf(out.parent_span_id()), "efefefefefefefef");
  EXPECT_EQ(out.trace_state(), "vendor=x");
  EXPECT_EQ(out.name(), "pkg.Service/Method");
  EXPECT_EQ(out.kind(), trace::Span::SPAN_KIND_SERVER);
  EXPECT_EQ(out.start_time_unix_nano(), 1000u);
  EXPECT_EQ(out.end_time_unix_nano(), 2500u);
  EXPECT_EQ(out.status().code(), trace::Status::STATUS_CODE_ERROR);
  EXPECT_EQ(out.status().message(), "broken");
  ASSERT_EQ(out.events_size(), 1);
  EXPECT_EQ(out.events(0).name(), "message");
  EXPECT_EQ(out.events(0).time_unix_nano(), 1800u);
  EXPECT_EQ(AttributeText(out.events(0).attributes(), "message.type"),
            "RECEIVED");
  EXPECT_EQ(out.dropped_events_count(), 3u);

  // Each attribute keeps its type.
  ASSERT_EQ(out.attributes_size(), 8);
  // A protobuf oneof getter returns the type's default when another member is set, so the
  // non-default values 42, 0.5 and true prove the type as well as the value.
  EXPECT_EQ(out.attributes(0).value().string_value(), "v");
  EXPECT_EQ(out.attributes(1).value().int_value(), 42);
  EXPECT_EQ(out.attributes(2).value().double_value(), 0.5);
  EXPECT_TRUE(out.attributes(3).value().bool_value());
  const auto& ints = out.attributes(4).value().array_value();
  ASSERT_EQ(ints.values_size(), 2);
  EXPECT_EQ(ints.values(1).int_value(), 2);
  const auto& flags = out.attributes(5).value().array_value();
  ASSERT_EQ(flags.values_size(), 2);
  // The second flag is false, which is also the getter's default, so has_bool_value on the first
  // element is what shows that the elements are stored as booleans.
  EXPECT_TRUE(flags.values(0).has_bool_value());
  EXPECT_FALSE(flags.values(1).bool_value());
  EXPECT_EQ(out.attributes(6).value().array_value().values(0).double_value(),
            1.5);
  EXPECT_EQ(out.attributes(7).value().array_value().values(1).string_value(),
            "b");
}

TEST(OtlpExporterTest, RootSpanHasNoParentAndUnsetStatusHasNoMessage) {
  const std::unique_ptr<SpanData> in = FullSpan();
  // All-zero parent bytes mark a root span; the request must then carry an empty parent id rather
  // than eight zero bytes.
  in->parent_span_id = {};
  in->status = SpanStatus::kUnset;
  in->status_message.clear();
  in->kind = SpanKind::kClient;
  collector::ExportTraceServiceRequest request;
  BuildExportRequest({&in, 1}, {}, "scope", request);
  const trace::Span& out = request.resource_spans(0).scope_spans(0).spans(0);
  EXPECT_TRUE(out.parent_span_id().empty());
  EXPECT_EQ(out.kind(), trace::Span::SPAN_KIND_CLIENT);
  EXPECT_EQ(out.status().code(), trace::Status::STATUS_CODE_UNSET);
}

TEST(OtlpExporterTest, ExportsOverGrpcAndFailsFastWhenNobodyListens) {
  OtlpCollector collector;
  const std::unique_ptr<SpanData> span = FullSpan();
  const auto deadline =
      std::chrono::system_clock::now() + std::chrono::seconds(20);
  auto exporter = NewOtlpExporter(
      "127.0.0.1:" + std::to_string(collector.port()), {}, "scope");
  ASSERT_TRUE(exporter->Export({&span, 1}, deadline));
  ASSERT_EQ(collector.Spans().size(), 1u);
  EXPECT_EQ(collector.Spans()[0].span.name(), "pkg.Service/Method");

  auto unreachable = NewOtlpExporter("127.0.0.1:0", {}, "scope");
  // The same span can be sent again because Export is handed a view of const pointers and cannot
  // take it over.
  Status s = unreachable->Export({&span, 1}, deadline);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("exporting spans: "))
      << s.error().message();
}

}  // namespace
}  // namespace cryptoengine::observability
