// Tracing end to end: the built service exports its spans over OTLP/gRPC to
// a stand-in collector, continues the traces its callers send, and puts the
// IDs into its log lines.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include "observability/otlp_collector_test_util.h"
#include "service_fixture.h"

namespace cryptoengine::testing {
namespace {

using observability::AttributeText;
using observability::HexOf;
using observability::OtlpCollector;
using observability::ReceivedSpan;
namespace otlp = opentelemetry::proto::trace::v1;

// 32 hex digits for a 16-byte trace ID and, below, 16 for an 8-byte span ID, the lengths that the
// traceparent header requires.
constexpr char kTraceID[] = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr char kParentID[] = "00f067aa0ba902b7";
// A generic call takes the full path with its leading slash; the span names in this file are
// written without it.
constexpr char kKeyIDMethod[] =
    "/qm_crypto_engine.CryptoEngineService/GetEncryptionKeyID";

// `port_line` brings its own indentation and newline and is placed right at the start of the
// ServiceName line. An empty one therefore removes the setting without leaving a blank line
// behind.
std::string TracingSection(bool enabled, const std::string& port_line,
                           double ratio, const std::string& service_name) {
  return fmt::format(R"(Infrastructure:
  Tracing:
    main:
      IsEnabled: {}
      Environment: test
      Host: 127.0.0.1
{}      ServiceName: "{}"
      samplerTraceIDRatioBased: {}
)",
                     enabled, port_line, service_name, ratio);
}

// Tests call StartService(), make their calls, then Stop(), and only then look at the collector:
// spans may be held back in a batch until shutdown sends them.
class TracingTest : public ::testing::Test {
 protected:
  // Starts the service with tracing settings; `port_line` is the indented
  // "Port:" line, or empty to leave the port out.
  void StartService(bool enabled, double ratio,
                    std::optional<std::string> port_line = std::nullopt,
                    const std::string& service_name = "crypto-engine") {
    // No value and an empty string differ: without a value the line names the collector's port,
    // while "" is kept and leaves the port out.
    const std::string port =
        port_line.value_or(fmt::format("      Port: {}\n", collector_.port()));
    service_ = std::make_unique<Process>(std::vector<std::string>{
        "-config",
        dir_.Write("config.yaml",
                   ServiceConfig(options_) +
                       TracingSection(enabled, port, ratio, service_name))});
    stub_ = std::make_unique<grpc::GenericStub>(Connect(options_.grpc_port));
  }

  // Sends an empty request; `metadata` carries the trace headers of a caller.
  grpc::Status KeyID(const std::map<std::string, std::string>& metadata = {}) {
    return CallRaw(*stub_, kKeyIDMethod, "", metadata);
  }

  // SIGTERM, then the exit status and the whole log.
  std::string Stop() {
    // Waiting for the exit comes before reading, so the returned log includes the shutdown lines
    // and the spans have had their last chance to be sent.
    service_->Signal(SIGTERM);
    EXPECT_EQ(service_->Wait(), 0) << service_->Stderr();
    return service_->Stderr();
  }

  // Keeps the collector's order, which lets a test pair the spans with its calls by index.
  static std::vector<ReceivedSpan> Named(const std::vector<ReceivedSpan>& all,
                                         const std::string& name) {
    std::vector<ReceivedSpan> out;
    std::copy_if(all.begin(), all.end(), std::back_inserter(out),
                 [&](const ReceivedSpan& s) { return s.span.name() == name; });
    return out;
  }

  // Members are destroyed in reverse order, so the stub and the service go first, and the config
  // directory and the collector outlast them.
  OtlpCollector collector_;
  ServiceOptions options_;
  TempDir dir_;
  std::unique_ptr<Process> service_;
  std::unique_ptr<grpc::GenericStub> stub_;
};

TEST_F(TracingTest, ServerSpansWithHandlerChildrenReachTheCollectorBySigterm) {
  // At ratio 1 every new trace is sampled, so both calls must show up.
  StartService(true, 1);
  qm_crypto_engine::CreateSessionRequest good;
  good.set_user_id("user-1");
  good.set_client_public_key(ClientKey().PublicKey());
  // Differs from the good request in the key alone, which makes the handler fail with
  // INVALID_ARGUMENT.
  qm_crypto_engine::CreateSessionRequest broken;
  broken.set_user_id("user-1");
  broken.set_client_public_key("not a key");
  // This is also the name of the server span; the calls below put the slash in front.
  const std::string method =
      "qm_crypto_engine.CryptoEngineService/CreateSession";
  ASSERT_TRUE(CallRaw(*stub_, "/" + method, good.SerializeAsString()).ok());
  const grpc::Status failed =
      CallRaw(*stub_, "/" + method, broken.SerializeAsString());
  ASSERT_EQ(failed.error_code(), grpc::StatusCode::INVALID_ARGUMENT);

  // Nothing waits for the 5 s batch timer: shutdown flushes.
  const std::string log = Stop();
  const std::vector<ReceivedSpan> all = collector_.Spans();
  const std::vector<ReceivedSpan> server = Named(all, method);
  ASSERT_EQ(server.size(), 2u) << log;

  struct Want {
    otlp::Status::StatusCode status;
    std::string code;
    std::string message;
  };
  // Rows follow the order of the calls. The codes are gRPC's numbers as text: OK is 0 and
  // INVALID_ARGUMENT is 3. The failed span must carry the very message the client received.
  const Want want[] = {
      {otlp::Status::STATUS_CODE_OK, "0", ""},
      {otlp::Status::STATUS_CODE_ERROR, "3", failed.error_message()},
  };
  const std::vector<std::string> finished = LinesWith(log, "finished call");
  ASSERT_EQ(finished.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const otlp::Span& span = server[i].span;
    EXPECT_EQ(span.kind(), otlp::Span::SPAN_KIND_SERVER);
    // The calls sent no trace header, so their spans are roots.
    EXPECT_TRUE(span.parent_span_id().empty());
    EXPECT_EQ(AttributeText(span.attributes(), "rpc.system"), "grpc");
    EXPECT_EQ(AttributeText(span.attributes(), "rpc.service"),
              "qm_crypto_engine.CryptoEngineService");
    EXPECT_EQ(AttributeText(span.attributes(), "rpc.method"), "CreateSession");
    EXPECT_EQ(AttributeText(span.attributes(), "rpc.grpc.status_code"),
              want[i].code);
    EXPECT_EQ(span.status().code(), want[i].status);
    EXPECT_EQ(span.status().message(), want[i].message);
    // These two come from the ServiceName and Environment settings.
    EXPECT_EQ(server[i].resource.at("service.name"), "crypto-engine");
    EXPECT_EQ(server[i].resource.at("service.environment"), "test");
    EXPECT_EQ(server[i].scope, "crypto-engine");

    // The handler's span is a child of the call's span.
    const auto child = std::find_if(all.begin(), all.end(), [&](auto& s) {
      // A child is recognised by its parent ID, which here is the raw bytes; HexOf() is needed
      // only to compare IDs with the log text.
      return s.span.parent_span_id() == span.span_id();
    });
    // Fatal, because the iterator is dereferenced right after.
    ASSERT_NE(child, all.end());
    EXPECT_EQ(child->span.trace_id(), span.trace_id());
    EXPECT_NE(child->span.name().find("CreateSession"), std::string::npos)
        << child->span.name();
    EXPECT_EQ(child->span.kind(), otlp::Span::SPAN_KIND_INTERNAL);

    // The call's log line names the call's span.
    EXPECT_NE(finished[i].find(fmt::format(R"("trace_id":"{}","span_id":"{}")",
                                           HexOf(span.trace_id()),
                                           HexOf(span.span_id()))),
              std::string::npos)
        << finished[i];
  }
  // Two calls without a trace header must not end up in one trace.
  EXPECT_NE(server[0].span.trace_id(), server[1].span.trace_id());

  // The closing quote after "tracing" keeps the "tracing initialized" line from matching.
  const std::vector<std::string> tracing =
      LinesWith(log, R"("msg":"tracing",)");
  ASSERT_EQ(tracing.size(), 1u) << log;
  // Doubled braces are fmt's way to write single ones. The port is filled in because it belongs to
  // the running collector.
  EXPECT_NE(tracing[0].find(fmt::format(
                R"("config":{{"IsEnabled":true,"Environment":"test",)"
                R"("Host":"127.0.0.1","Port":{},"ServiceName":"crypto-engine",)"
                R"("SamplerTraceIDRatioBased":1}})",
                collector_.port())),
            std::string::npos)
      << tracing[0];
  EXPECT_EQ(LinesWith(log, R"("msg":"tracing initialized")").size(), 1u);
  EXPECT_EQ(LinesWith(log, R"("msg":"tracer stopped gracefully")").size(), 1u);
}

TEST_F(TracingTest, CallersSampledTraceIsContinuedEvenAtRatioZero) {
  // At ratio 0 a new trace is never sampled, so a span that arrives owes it to the caller's flag.
  StartService(true, 0);
  // The header reads version, trace ID, parent ID, flags; the final 01 marks the trace as sampled,
  // and the 00 below as not sampled.
  const std::string sampled = fmt::format("00-{}-{}-01", kTraceID, kParentID);
  const std::string unsampled =
      fmt::format("00-{}-{}-00", "11111111111111111111111111111111", kParentID);
  ASSERT_TRUE(KeyID({{"traceparent", sampled}, {"tracestate", "v=1"}}).ok());
  ASSERT_TRUE(KeyID({{"traceparent", unsampled}}).ok());
  ASSERT_TRUE(KeyID().ok());  // a new trace: not sampled at ratio 0
  // Malformed headers, here a broken one and next an oversized one, must not fail the call. It
  // counts as a new trace, which ratio 0 drops.
  ASSERT_TRUE(KeyID({{"traceparent", "00-garbage"}}).ok());
  ASSERT_TRUE(KeyID({{"traceparent", std::string(4000, 'f')}}).ok());
  const std::string log = Stop();

  const std::vector<ReceivedSpan> spans = collector_.Spans();
  // Of five calls only the first is exported, and as a single span: this method adds no handler
  // span of its own.
  ASSERT_EQ(spans.size(), 1u) << log;
  EXPECT_EQ(HexOf(spans[0].span.trace_id()), kTraceID);
  EXPECT_EQ(HexOf(spans[0].span.parent_span_id()), kParentID);
  EXPECT_EQ(spans[0].span.trace_state(), "v=1");

  // Every call still has IDs in its log line; the unsampled caller's trace
  // is kept too.
  const std::vector<std::string> finished = LinesWith(log, "finished call");
  ASSERT_EQ(finished.size(), 5u);
  EXPECT_NE(finished[0].find(kTraceID), std::string::npos);
  EXPECT_NE(finished[1].find("11111111111111111111111111111111"),
            std::string::npos);
  for (const std::string& line : finished) {
    EXPECT_NE(line.find(R"("trace_id":")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("span_id":")"), std::string::npos) << line;
  }
}

TEST_F(TracingTest, UnreachableCollectorHindersNeitherStartNorCalls) {
  StartService(true, 1, /*port_line=*/"");  // no Port: port 0
  // Every span is sampled here but cannot be delivered, and the calls must not notice.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(KeyID().ok());
  const std::string log = Stop();  // exit status 0 all the same
  // The failed delivery is reported exactly once, at shutdown.
  EXPECT_EQ(LinesWith(log, "tracer shutdown error").size(), 1u) << log;
  EXPECT_NE(log.find(R"("Port":0)"), std::string::npos);
  // The collector was running all along but its port was never configured, so a request here would
  // mean the setting was ignored.
  EXPECT_EQ(collector_.requests(), 0);
}

TEST_F(TracingTest, TracingOffMeansNoExportAndNoTraceIDs) {
  // Ratio 1 is set on purpose: IsEnabled alone must switch tracing off.
  StartService(false, 1);
  // A sampled caller is the strongest reason to trace, and even that must leave no export and no
  // IDs in the log.
  ASSERT_TRUE(
      KeyID({{"traceparent", fmt::format("00-{}-{}-01", kTraceID, kParentID)}})
          .ok());
  const std::string log = Stop();
  EXPECT_EQ(collector_.requests(), 0);
  EXPECT_EQ(log.find("trace_id"), std::string::npos) << log;
  EXPECT_EQ(log.find("span_id"), std::string::npos);
  // With tracing off the settings are not logged either.
  EXPECT_EQ(log.find(R"("msg":"tracing")"), std::string::npos);
}

// Needs no collector: the service must stop while checking its settings, before there is anything
// to export.
TEST(TracingStartupTest, IncompleteSettingsEndStartUp) {
  struct Case {
    std::string service_name;
    std::string environment;
    std::string host;
    const char* cause;
  };
  // Each row empties one setting and fills the other two, so the cause named in the log can only
  // be that one.
  const Case cases[] = {
      {"", "test", "127.0.0.1", "empty service name"},
      {"svc", "", "127.0.0.1", "empty environment"},
      {"svc", "test", "", "empty host"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ServiceOptions options;
    const std::string tracing =
        fmt::format(R"(Infrastructure:
  Tracing:
    main:
      IsEnabled: true
      Environment: "{}"
      Host: "{}"
      ServiceName: "{}"
)",
                    c.environment, c.host, c.service_name);
    Process service({"-config", dir.Write("config.yaml",
                                          ServiceConfig(options) + tracing)});
    // An incomplete section is fatal, unlike an unreachable collector, which the service
    // tolerates.
    EXPECT_EQ(service.Wait(), 1) << c.cause;
    // The layers of start-up each put their own prefix before the cause, so this text changes if
    // one of them is renamed or removed.
    EXPECT_NE(service.Stderr().find(
                  std::string("starting app: initializing tracing: init "
                              "tracing: creating kTracer config: validating "
                              "config: ") +
                  c.cause),
              std::string::npos)
        << service.Stderr();
  }
}

}  // namespace
}  // namespace cryptoengine::testing
