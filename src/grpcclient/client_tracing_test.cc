/*
 * Sends real gRPC calls through a channel with the trace interceptor and checks each from both
 * ends: the span the tracer exports and the metadata the callee receives. The fixture runs two
 * collectors, so the calls under test never mix with the tracer's own exports. Call carries the
 * span being served into the client context, where the interceptor finds it. Each test makes its
 * calls, shuts the tracer down, and only then reads the exported spans.
 */
#include "grpcclient/client_tracing.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include "grpcclient/client_interceptors.h"
#include "observability/otlp_collector_test_util.h"

namespace cryptoengine::grpcclient {
namespace {

namespace collector = opentelemetry::proto::collector::trace::v1;
namespace otlp = opentelemetry::proto::trace::v1;
using observability::HexOf;

constexpr char kMethod[] =
    "opentelemetry.proto.collector.trace.v1.TraceService/Export";

// Outbound calls to a stand-in service (an OTLP collector serves as one)
// through a channel with the trace interceptor; the tracer's own spans go
// to a second collector.
class ClientTracingTest : public ::testing::Test {
 protected:
  // A ratio of 1 samples every trace that starts here, while a call with a parent follows the
  // parent's sampled flag. spans_ must exist by then, as its port goes into the tracer's
  // configuration.
  ClientTracingTest()
      : tracer_(std::move(*observability::NewKTracer(
            *observability::NewConfig(
                "svc", "test", "127.0.0.1",
                {observability::WithAgentPort(spans_.port())}),
            observability::Sampler::ParentBasedTraceIDRatio(1), nullptr))) {
    std::vector<
        std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>>
        interceptors;
    interceptors.push_back(TraceClientInterceptor(*tracer_));
    stub_ = collector::TraceService::NewStub(
        grpc::experimental::CreateCustomChannelWithInterceptors(
            "127.0.0.1:" + std::to_string(callee_.port()),
            grpc::InsecureChannelCredentials(), grpc::ChannelArguments(),
            std::move(interceptors)));
  }

  grpc::Status Call(const CallContext& call) {
    // A ClientContext serves one call only, so each call makes its own.
    grpc::ClientContext client;
    AttachCallContext(call, client);
    collector::ExportTraceServiceRequest request;
    collector::ExportTraceServiceResponse response;
    return stub_->Export(&client, request, &response);
  }

  observability::OtlpCollector callee_;
  observability::OtlpCollector spans_;
  // Declared after both collectors and before stub_: destruction runs backwards, so the stub lets
  // go of the channel while the tracer its interceptor uses still exists.
  std::unique_ptr<observability::KTracer> tracer_;
  std::unique_ptr<collector::TraceService::Stub> stub_;
};

TEST_F(ClientTracingTest, OutboundCallIsAChildSpanAndCarriesItsTraceparent) {
  SpanContext served;
  served.trace_id.fill(0x4b);
  served.span_id.fill(0x0f);
  served.sampled = true;
  served.trace_state = "v=1";
  ASSERT_TRUE(Call(CallContext().WithRequestID("r1").WithSpan(served)).ok());
  // The checks below count on finished spans having reached the collector by the time Shutdown
  // returns.
  ASSERT_TRUE(tracer_->Shutdown());

  const std::vector<observability::ReceivedSpan> spans = spans_.Spans();
  ASSERT_EQ(spans.size(), 1u);
  const otlp::Span& span = spans[0].span;
  EXPECT_EQ(span.name(), kMethod);
  EXPECT_EQ(span.kind(), otlp::Span::SPAN_KIND_CLIENT);
  EXPECT_EQ(HexOf(span.trace_id()), served.TraceIDHex());
  EXPECT_EQ(HexOf(span.parent_span_id()), served.SpanIDHex());
  EXPECT_EQ(observability::AttributeText(span.attributes(), "rpc.service"),
            "opentelemetry.proto.collector.trace.v1.TraceService");
  EXPECT_EQ(observability::AttributeText(span.attributes(), "rpc.method"),
            "Export");
  EXPECT_EQ(
      observability::AttributeText(span.attributes(), "rpc.grpc.status_code"),
      "0");
  EXPECT_EQ(span.status().code(), otlp::Status::STATUS_CODE_OK);

  // The callee sees the client span as its parent, and none of the
  // internal trace keys.
  const auto metadata = callee_.Metadata();
  ASSERT_EQ(metadata.size(), 1u);
  // Version 00, the trace id of the served span, the client span's own id as parent, and flags 01
  // for sampled.
  EXPECT_EQ(metadata[0].at("traceparent"),
            "00-" + served.TraceIDHex() + "-" + HexOf(span.span_id()) + "-01");
  EXPECT_EQ(metadata[0].at("tracestate"), "v=1");
  for (const auto& [key, value] : metadata[0]) {
    EXPECT_FALSE(key.starts_with("x-crypto-engine-attached-trace")) << key;
  }
}

TEST_F(ClientTracingTest, UnsampledOrMissingParent) {
  // sampled stays at its default, which the "-00" ending below expects to be false.
  SpanContext unsampled;
  unsampled.trace_id.fill(0x11);
  unsampled.span_id.fill(0x22);
  ASSERT_TRUE(Call(CallContext().WithSpan(unsampled)).ok());
  ASSERT_TRUE(Call(CallContext()).ok());  // no span: a new trace
  ASSERT_TRUE(tracer_->Shutdown());

  const auto metadata = callee_.Metadata();
  ASSERT_EQ(metadata.size(), 2u);
  // The unsampled trace goes on unsampled, and is not exported.
  EXPECT_TRUE(metadata[0]
                  .at("traceparent")
                  .starts_with("00-" + unsampled.TraceIDHex() + "-"));
  EXPECT_TRUE(metadata[0].at("traceparent").ends_with("-00"));
  const std::vector<observability::ReceivedSpan> spans = spans_.Spans();
  // Two calls but one span: metadata[0] is the unsampled call, so spans[0] belongs to the second,
  // whose missing parent makes it a root.
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_TRUE(spans[0].span.parent_span_id().empty());
  EXPECT_EQ(metadata[1].at("traceparent"),
            "00-" + HexOf(spans[0].span.trace_id()) + "-" +
                HexOf(spans[0].span.span_id()) + "-01");
}

}  // namespace
}  // namespace cryptoengine::grpcclient
