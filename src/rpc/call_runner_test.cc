/*
 * Runs real CallRunner calls in process, with no network between caller and server: each test
 * starts a call from a bare grpc::ServerContext, runs or refuses it, ends it, then checks what
 * came out. The checks cover the deadline, the returned status, the log lines and the exported
 * spans. The base fixture supplies metrics and a stream limit of one place, shared by the runners
 * a test builds, so a test that leaves a place taken starves its next stream. The traced fixture
 * adds a tracer and a collector, whose spans are read only after their calls have ended.
 */
#include "rpc/call_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "observability/logger.h"
#include "observability/metrics.h"
#include "observability/otlp_collector_test_util.h"
#include "observability/tracer.h"
#include "proto/grpc/crypto_engine_service.grpc.pb.h"

namespace cryptoengine::rpc {
namespace {

using std::chrono::nanoseconds;
using Clock = CallContext::Clock;

// Shared state for the tests. Runners keep references to metrics_ and streams_, so a runner must
// not outlive the fixture; tests build theirs as locals or, in the traced fixture, as a later
// member.
class CallRunnerTest : public ::testing::Test {
 protected:
  // The deadline a unary call gets under `limit` when its caller sent none.
  Clock::time_point UnaryDeadlineUnder(nanoseconds limit) {
    CallRunner calls(observability::NewNopLogger(), metrics_, limit, streams_);
    grpc::ServerContext server_context;  // no caller deadline
    CallRunner::UnaryCall call =
        calls.StartUnary(server_context, "GetEncryptionKeyID");
    const Clock::time_point deadline = call.deadline();
    // The handler never runs here, but the call still needs its one End, which counts it as
    // handled. The deadline was copied out first.
    call.End(grpc::Status::OK);
    return deadline;
  }

  // Runs a unary call of `method` through `calls` to its end.
  static grpc::Status RunUnary(
      const CallRunner& calls, std::string_view method,
      const std::function<grpc::Status(const CallContext&)>& handler) {
    // A bare context carries no metadata and no caller deadline, so the call gets a fresh request
    // ID and the runner's own limit alone sets its deadline.
    grpc::ServerContext server_context;
    CallRunner::UnaryCall call = calls.StartUnary(server_context, method);
    const grpc::Status status = call.Run(handler);
    // End gets whatever Run returned, whether that came from the handler or from a call that was
    // already over, so both kinds are counted, logged and traced the same way.
    call.End(status);
    return status;
  }

  // One place is the smallest limit that can show both outcomes: the first stream gets in and a
  // second one at the same time does not. The number also appears in the refusal text, "(limit
  // 1)".
  ConcurrencyLimit streams_{1};
  // Must stay above metrics_, which is built from it; members are initialized in the order they
  // are declared.
  observability::MetricsRegistry registry_;
  // The service descriptor is reached through the file of one of its messages, so the metrics are
  // built for the same contract the method names in these tests come from.
  ServerMetrics metrics_{registry_,
                         *::qm_crypto_engine::CreateSessionRequest::descriptor()
                              ->file()
                              ->FindServiceByName("CryptoEngineService")};
};

// Adding a huge limit to the current time would overflow the clock's signed count and could land
// in the past. The sum must therefore saturate to time_point::max(), which stands for no deadline.
// The case one nanosecond below the maximum shows that this depends on the sum and not on a
// special value for the limit.
TEST_F(CallRunnerTest, UnaryTimeLimitSaturates) {
  const auto hour = std::chrono::hours(1);
  const struct {
    const char* name;
    nanoseconds limit;
    bool no_deadline;  // the call runs without a deadline
    bool passed;       // the call starts with its deadline already passed
  } cases[] = {
      {"largest limit", nanoseconds::max(), true, false},
      {"past the clock's end", nanoseconds::max() - nanoseconds(1), true,
       false},
      {"one hour", hour, false, false},
      {"zero", nanoseconds(0), false, true},
      {"most negative", nanoseconds::min(), false, true},
  };
  for (const auto& c : cases) {
    const Clock::time_point deadline = UnaryDeadlineUnder(c.limit);
    EXPECT_EQ(deadline == Clock::time_point::max(), c.no_deadline) << c.name;
    // The clock is read after the call started, so a zero limit gives a deadline at or before this
    // reading. The comparison needs <= because both readings may fall on the same tick.
    EXPECT_EQ(deadline <= Clock::now(), c.passed) << c.name;
  }
}

// The "finished call" line appears exactly when the logger's level lets its
// status through, and then with every call field.
TEST_F(CallRunnerTest, FinishedCallLineFollowsTheLevel) {
  // Read together, the rows pin the level of each status: UNAVAILABLE passes "warn" but not
  // "error", so it is logged as a warning; INTERNAL passes "error"; INVALID_ARGUMENT and OK stay
  // below "warn".
  const struct {
    const char* level;
    grpc::StatusCode code;
    bool written;
  } cases[] = {
      {"info", grpc::StatusCode::OK, true},
      {"warn", grpc::StatusCode::OK, false},
      {"warn", grpc::StatusCode::INVALID_ARGUMENT, false},
      {"warn", grpc::StatusCode::UNAVAILABLE, true},
      {"error", grpc::StatusCode::UNAVAILABLE, false},
      {"error", grpc::StatusCode::INTERNAL, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.level) + " " + std::to_string(c.code));
    // Declared before the logger because the output callback appends to it by reference.
    std::vector<std::string> lines;
    observability::LoggerConfig config;
    config.level = c.level;
    config.encoding = "json";
    auto logger = observability::NewLoggerWithOutput(
        config, [&](std::string_view line) { lines.emplace_back(line); });
    ASSERT_TRUE(logger.has_value());
    CallRunner calls(*logger, metrics_, std::chrono::hours(1), streams_);
    RunUnary(calls, "GetEncryptionKeyID",
             [&](const CallContext&) { return grpc::Status(c.code, ""); });
    // An assertion that stops the test, since lines[0] is read below. It also catches a second
    // line: a unary call writes no "started call".
    ASSERT_EQ(lines.size(), c.written ? 1u : 0u);
    if (!c.written) continue;
    // The start time and duration differ from run to run, so those two patterns stop where the
    // value begins and check only that the field is there.
    for (const char* expected :
         {R"("msg":"finished call")", R"("protocol":"grpc")",
          R"("grpc.component":"server")",
          R"("grpc.service":"qm_crypto_engine.CryptoEngineService")",
          R"("grpc.method":"GetEncryptionKeyID")",
          R"("grpc.method_type":"unary")", R"("grpc.start_time":")",
          R"("grpc.duration_ms":)"}) {
      EXPECT_NE(lines[0].find(expected), std::string::npos) << expected;
    }
  }
}

// A call that is over by the time a worker takes it never runs its handler.
TEST_F(CallRunnerTest, UnaryCallOverBeforeItRunsSkipsItsHandler) {
  // The last row has both reasons at once and fixes their order: a passed deadline is reported
  // ahead of a cancellation.
  const struct {
    const char* name;
    nanoseconds limit;
    bool cancel;
    grpc::StatusCode code;
    const char* message;
  } cases[] = {
      {"deadline passed", nanoseconds(0), false,
       grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded"},
      {"cancelled", std::chrono::hours(1), true, grpc::StatusCode::CANCELLED,
       "context canceled"},
      {"cancelled after its deadline", nanoseconds(0), true,
       grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallRunner calls(observability::NewNopLogger(), metrics_, c.limit,
                     streams_);
    grpc::ServerContext server_context;
    CallRunner::UnaryCall call =
        calls.StartUnary(server_context, "GetEncryptionKeyID");
    // Cancelling between the start and Run stands for a call dropped while it waited in a queue.
    if (c.cancel) call.Cancel();
    bool ran = false;
    const grpc::Status status = call.Run([&](const CallContext&) {
      ran = true;
      return grpc::Status::OK;
    });
    call.End(status);
    EXPECT_FALSE(ran);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
  }
}

// Cancelling a running call reaches its handler through the context.
TEST_F(CallRunnerTest, CancellingARunningCallCancelsItsContext) {
  CallRunner calls(observability::NewNopLogger(), metrics_,
                   std::chrono::hours(1), streams_);
  grpc::ServerContext server_context;
  CallRunner::UnaryCall call =
      calls.StartUnary(server_context, "GetEncryptionKeyID");
  // The handler cancels its own call while Run is still on the stack, so the same context must
  // change from not done to done under it. Run then still returns the handler's OK, as it checks
  // for cancellation only before the handler starts.
  const grpc::Status status = call.Run([&](const CallContext& ctx) {
    EXPECT_FALSE(ctx.Done());
    call.Cancel();
    EXPECT_TRUE(ctx.Done());
    return grpc::Status::OK;
  });
  call.End(status);
}

TEST_F(CallRunnerTest, StreamBeyondTheLimitIsRefusedUntilAPlaceIsFree) {
  CallRunner calls(observability::NewNopLogger(), metrics_,
                   std::chrono::hours(1), streams_);
  grpc::ServerContext outer_context;
  grpc::ServerContext inner_context;
  auto outer = calls.StartStream(outer_context, "EncryptFileStreamToPersistent");
  EXPECT_TRUE(outer->admission().ok());
  // The one place is held while the first stream runs.
  auto inner = calls.StartStream(inner_context, "EncryptFileStreamToPersistent");
  EXPECT_EQ(inner->admission().error_code(),
            grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(inner->admission().error_message(),
            "too many concurrent file streams (limit 1)");
  // A refused stream must be ended too, so that it is counted and logged. It held no place, so
  // this frees none: the place that the third stream takes comes from the first one's End.
  inner->End(inner->admission());
  // The place is given back when the stream ends.
  outer->End(grpc::Status::OK);
  auto next = calls.StartStream(inner_context, "EncryptFileStreamToPersistent");
  EXPECT_TRUE(next->admission().ok());
  next->End(grpc::Status::OK);
}

// Once the server stops, a unary call waits at the gate without running
// until it is refused; a stream, which cannot wait, is refused at once and
// takes no place.
TEST_F(CallRunnerTest, CallsBeginningWhileTheServerStopsAreRefused) {
  // Stands for a waiting call and records that the gate refused it.
  struct Held : CallAdmission::Held {
    void Refuse() override { refused = true; }
    bool refused = false;
  };
  CallAdmission gate;
  CallRunner calls(observability::NewNopLogger(), metrics_,
                   std::chrono::hours(1), streams_, nullptr, nullptr, &gate);
  grpc::ServerContext unary_context;
  grpc::ServerContext stream_context;
  CallRunner::UnaryCall before =
      calls.StartUnary(unary_context, "GetEncryptionKeyID");
  Held held;
  // Before Close the gate lets the call run at once and has no reason to keep the pointer, so the
  // same object can be offered again below.
  EXPECT_EQ(before.Admit(&held), CallAdmission::Verdict::kRun);

  gate.Close();
  CallRunner::UnaryCall during =
      calls.StartUnary(unary_context, "GetEncryptionKeyID");
  // From here the gate holds a pointer to the object, which must stay alive until Release refuses
  // it or Withdraw takes it back.
  EXPECT_EQ(during.Admit(&held), CallAdmission::Verdict::kHeld);
  auto stream =
      calls.StartStream(stream_context, "EncryptFileStreamToPersistent");
  EXPECT_EQ(stream->admission().error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(stream->admission().error_message(), "service is stopping");
  // The returned slot is a temporary that is destroyed at the end of this statement, so the probe
  // does not keep the place it took.
  EXPECT_TRUE(streams_.TryEnter().has_value());  // the one place is free
  stream->End(stream->admission());
  gate.Release();
  EXPECT_TRUE(held.refused);
  // A call refused at the gate is ended without Run, with the gate's own refusal as its status.
  during.End(CallAdmission::Refused());
  before.End(grpc::Status::OK);
  // Release refuses the waiting calls but does not reopen the gate, so a later stream is still
  // turned away.
  auto next =
      calls.StartStream(stream_context, "EncryptFileStreamToPersistent");
  EXPECT_EQ(next->admission().error_message(), "service is stopping");
  next->End(next->admission());
}

// Calls served with a tracer that samples every new trace and exports to a
// stand-in collector.
class TracedCallRunnerTest : public CallRunnerTest {
 protected:
  TracedCallRunnerTest()
      : tracer_(std::move(*observability::NewKTracer(
            *observability::NewConfig(
                "svc", "test", "127.0.0.1",
                {observability::WithAgentPort(collector_.port())}),
            observability::Sampler::ParentBasedTraceIDRatio(1), nullptr))),
        calls_(observability::NewNopLogger(), metrics_, std::chrono::hours(1),
               streams_, tracer_.get()) {}

  // The spans exported once the tracer has flushed.
  std::vector<observability::ReceivedSpan> Flushed() {
    // Shutdown pushes out the finished spans, so end the calls first and use this once, as the
    // last step before the checks.
    EXPECT_TRUE(tracer_->Shutdown());
    return collector_.Spans();
  }

  // The order of these three members matters: the tracer's configuration needs the collector's
  // port and the runner keeps a raw pointer to the tracer. Destruction runs the other way, so each
  // is gone before what it uses.
  observability::OtlpCollector collector_;
  std::unique_ptr<observability::KTracer> tracer_;
  CallRunner calls_;
};

TEST_F(TracedCallRunnerTest, EveryCallGetsOneServerSpanWithItsOutcome) {
  struct Case {
    const char* method;
    grpc::Status status;
    const char* status_code;  // rpc.grpc.status_code
    opentelemetry::proto::trace::v1::Status::StatusCode span_status;
    const char* message;
  };
  using SpanStatus = opentelemetry::proto::trace::v1::Status;
  const Case cases[] = {
      {"GetEncryptionKeyID", grpc::Status::OK, "0", SpanStatus::STATUS_CODE_OK,
       ""},
      {"CreateSession",
       grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "broken public key"),
       "3", SpanStatus::STATUS_CODE_ERROR, "broken public key"},
  };
  // The span context each handler saw, in call order, for comparison with the exported spans.
  std::vector<SpanContext> seen;
  for (const Case& c : cases) {
    const grpc::Status status =
        RunUnary(calls_, c.method, [&](const CallContext& call) {
          seen.push_back(call.span());
          return c.status;
        });
    EXPECT_EQ(status.error_code(), c.status.error_code());
  }
  const std::vector<observability::ReceivedSpan> spans = Flushed();
  // Must hold before the loop, which pairs spans[i] with cases[i] and seen[i].
  ASSERT_EQ(spans.size(), std::size(cases));
  for (size_t i = 0; i < spans.size(); ++i) {
    const Case& c = cases[i];
    const auto& span = spans[i].span;
    EXPECT_EQ(span.name(),
              std::string("qm_crypto_engine.CryptoEngineService/") + c.method);
    EXPECT_EQ(span.kind(),
              opentelemetry::proto::trace::v1::Span::SPAN_KIND_SERVER);
    // The bare server context sends no "traceparent", so each span starts a trace of its own.
    EXPECT_TRUE(span.parent_span_id().empty());
    // The handler runs inside the span.
    EXPECT_EQ(observability::HexOf(span.span_id()), seen[i].SpanIDHex());
    EXPECT_EQ(observability::HexOf(span.trace_id()), seen[i].TraceIDHex());
    using observability::AttributeText;
    EXPECT_EQ(AttributeText(span.attributes(), "rpc.system"), "grpc");
    EXPECT_EQ(AttributeText(span.attributes(), "rpc.service"),
              "qm_crypto_engine.CryptoEngineService");
    EXPECT_EQ(AttributeText(span.attributes(), "rpc.method"), c.method);
    EXPECT_EQ(AttributeText(span.attributes(), "rpc.grpc.status_code"),
              c.status_code);
    EXPECT_EQ(span.status().code(), c.span_status);
    EXPECT_EQ(span.status().message(), c.message);
    // The request, and the response only when the call succeeded.
    EXPECT_EQ(span.events_size(), c.status.ok() ? 2 : 1) << c.method;
  }
  EXPECT_NE(seen[0].trace_id, seen[1].trace_id);  // separate traces
}

TEST_F(TracedCallRunnerTest, StreamIsOneSpanWithAnEventPerMessage) {
  grpc::ServerContext server_context;
  auto call = calls_.StartStream(server_context, "EncryptFileStreamToPersistent");
  ASSERT_TRUE(call->admission().ok());
  for (int i = 0; i < 3; ++i) call->events().Received(true);
  call->events().Received(false);  // end of the requests: no message
  call->events().Sent(true);
  call->End(grpc::Status::OK);
  const std::vector<observability::ReceivedSpan> spans = Flushed();
  ASSERT_EQ(spans.size(), 1u);
  const auto& span = spans[0].span;
  EXPECT_EQ(
      span.name(),
      "qm_crypto_engine.CryptoEngineService/EncryptFileStreamToPersistent");
  // Three messages received and one sent make four events; counting the failed read as a message
  // would make five.
  ASSERT_EQ(span.events_size(), 4);
  // Events keep the order in which they were reported, so index 2 is the third message received,
  // with ID 3, and index 3 is the one sent.
  EXPECT_EQ(
      observability::AttributeText(span.events(2).attributes(), "message.id"),
      "3");
  EXPECT_EQ(
      observability::AttributeText(span.events(3).attributes(), "message.type"),
      "SENT");
}

}  // namespace
}  // namespace cryptoengine::rpc
