// What every call goes through, seen from outside: request IDs and call
// lines in the log, call counters and probes on the monitoring port,
// transport limits, and the logger's start-up failures.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <re2/re2.h>

#include "process.h"
#include "service_fixture.h"

namespace cryptoengine::testing {
namespace {

// Starts a service with the options of each test and observes it through raw calls, its standard
// error, its exit code and its monitoring port. Start returns without waiting for the gRPC port;
// tests that make calls or probe wait in Connect, and those that expect a failed start wait for
// the exit instead. Every Start writes the same file name, so a test that runs several services
// lets each one exit before starting the next.
class ShellTest : public ::testing::Test {
 protected:
  std::unique_ptr<Process> Start(const ServiceOptions& options) {
    auto p = std::make_unique<Process>(std::vector<std::string>{
        "-config", dir_.Write("config.yaml", ServiceConfig(options))});
    return p;
  }

  TempDir dir_;
};

// Labels must appear in exactly the order the service prints them, because MetricValue compares
// text. A code is passed only for the handled counter: code "OK" appends ,grpc_code="OK" before
// the closing brace.
std::string Series(const std::string& family, const std::string& method,
                   const std::string& code = "") {
  std::string labels = fmt::format(
      R"(grpc_type="unary",grpc_service="qm_crypto_engine.CryptoEngineService",grpc_method="{}")",
      method);
  if (!code.empty()) labels += fmt::format(R"(,grpc_code="{}")", code);
  return family + "{" + labels + "}";
}

TEST_F(ShellTest, CallsAreLoggedWithTheirRequestIDAndCounted) {
  ServiceOptions options;
  options.logging_extra = "  requestIDFieldName: Request-Id\n";
  auto service = Start(options);
  // Connect waits for the gRPC port, so the calls and metric reads below do not race the start-up.
  grpc::GenericStub stub(Connect(options.grpc_port));
  const int mon = options.monitoring_port;

  // Every method's counters exist before the first call.
  EXPECT_EQ(MetricValue(
                mon, Series("grpc_server_started_total", "GetEncryptionKeyID")),
            0);
  // Zero proves that the series exists, since MetricValue returns -1 for a missing one.
  EXPECT_EQ(MetricValue(mon, Series("grpc_server_handled_total",
                                    "CompareEncrypted", "OK")),
            0);

  // An empty CreateSession request fails: its client key is missing.
  const std::string method = std::string(kServicePrefix) + "CreateSession";
  // The two calls run one after the other, so the log lines can be told apart by position: the
  // first carries a request ID, the second does not.
  EXPECT_EQ(CallRaw(stub, method, "", {{"x-request-id", "abc"}}).error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(CallRaw(stub, method).error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);

  // This waits for one matching line only. The second is certain to be there only after the
  // process has exited, which is why the log is read after Wait.
  ASSERT_TRUE(service->WaitForStderr(R"("msg":"finished call")"));
  service->Signal(SIGTERM);
  ASSERT_EQ(service->Wait(), 0);
  const auto lines = LinesWith(service->Stderr(), R"("msg":"finished call")");
  // Fatal because both lines are indexed below.
  ASSERT_EQ(lines.size(), 2u) << service->Stderr();
  // The pattern fixes the order of the fields as well as their values. The deadline field is
  // expected because CallRaw sets a deadline on every call.
  EXPECT_TRUE(RE2::PartialMatch(
      lines[0],
      R"re(^\{"level":"info",.*"grpc\.service":"qm_crypto_engine\.CryptoEngineService",)re"
      R"re("grpc\.method":"CreateSession","grpc\.method_type":"unary",)re"
      R"re("peer\.address":"127\.0\.0\.1:\d+","grpc\.start_time":"[^"]+",)re"
      R"re("grpc\.request\.deadline":"[^"]+",)re"
      R"re("grpc\.code":"InvalidArgument","grpc\.error":"rpc error: code = )re"
      R"re(InvalidArgument desc = broken public key","grpc\.duration_ms":[0-9.]+)re"))
      << lines[0];
  EXPECT_NE(lines[0].find(R"("request_id":"abc")"), std::string::npos)
      << lines[0];
  // Without an ID from the caller the service makes one up, in the form of a random (version 4)
  // UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
  EXPECT_TRUE(RE2::PartialMatch(
      lines[1],
      R"("request_id":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")"))
      << lines[1];
}

TEST_F(ShellTest, CountersMoveWithCalls) {
  ServiceOptions options;
  auto service = Start(options);
  grpc::GenericStub stub(Connect(options.grpc_port));
  const int mon = options.monitoring_port;
  // The status is dropped here, as the handled counter below shows the code. The counters are read
  // right after the call without a retry, so the service must have counted it by the time the
  // client gets its status.
  CallRaw(stub, std::string(kServicePrefix) + "CreateSession");
  EXPECT_EQ(
      MetricValue(mon, Series("grpc_server_started_total", "CreateSession")),
      1);
  // An empty payload is a valid message with no fields set, so it counts as received although the
  // call is refused.
  EXPECT_EQ(MetricValue(
                mon, Series("grpc_server_msg_received_total", "CreateSession")),
            1);
  // A failed unary call sends no response message.
  EXPECT_EQ(
      MetricValue(mon, Series("grpc_server_msg_sent_total", "CreateSession")),
      0);
  EXPECT_EQ(MetricValue(mon, Series("grpc_server_handled_total",
                                    "CreateSession", "InvalidArgument")),
            1);
  // The successful counterpart: here a response goes out, so the sent counter reaches 1.
  CallRaw(stub, std::string(kServicePrefix) + "GetEncryptionKeyID");
  EXPECT_EQ(MetricValue(mon, Series("grpc_server_msg_sent_total",
                                    "GetEncryptionKeyID")),
            1);
  EXPECT_EQ(MetricValue(mon, Series("grpc_server_handled_total",
                                    "GetEncryptionKeyID", "OK")),
            1);
}

TEST_F(ShellTest, OversizedRequestIsRefusedBeforeTheHandler) {
  ServiceOptions options;
  // Well below the 2003 bytes of the request, whether a KB is read as 1000 or 1024 bytes.
  options.max_receive_message_size = "1KB";
  auto service = Start(options);
  grpc::GenericStub stub(Connect(options.grpc_port));
  // Field 2 (bytes) of 2000 bytes: a 2003-byte CreateSessionRequest.
  const std::string payload =
      std::string("\x12\xd0\x0f", 3) + std::string(2000, 'x');
  EXPECT_EQ(
      CallRaw(stub, std::string(kServicePrefix) + "CreateSession", payload)
          .error_code(),
      grpc::StatusCode::RESOURCE_EXHAUSTED);
  // The started counter stays at 0, which shows that the refusal came before the call was counted.
  EXPECT_EQ(MetricValue(options.monitoring_port,
                        Series("grpc_server_started_total", "CreateSession")),
            0);
}

TEST_F(ShellTest, ProbesAnswerOnTheMonitoringPort) {
  ServiceOptions options;
  auto service = Start(options);
  // The channel is discarded; the line serves only to wait until the service is up.
  Connect(options.grpc_port);
  httplib::Client http("127.0.0.1", options.monitoring_port);
  auto ready = http.Get("/api/v1/ready");
  // Fatal because the result is empty when no HTTP answer came, and dereferencing it would be
  // invalid.
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200);
  EXPECT_EQ(ready->body, "{\"status\":\"OK\",\"health\":{\"errors\":[]}}\n");
  auto health = http.Get("/api/v1/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  // The health probe answers by status alone, unlike the ready probe with its JSON body and final
  // newline.
  EXPECT_EQ(health->body, "");
  auto other = http.Get("/debug/pprof/");
  ASSERT_TRUE(other);
  // Profiling pages are not served on this port.
  EXPECT_EQ(other->status, 404);
}

TEST_F(ShellTest, LoggerSettingsThatFailStopStartUp) {
  struct Case {
    std::string encoding;
    std::string logging_extra;
    std::string line;
  };
  // The empty encoding leaves the key out of the file, while "xml" is present but unknown, so the
  // two give different messages. The third case keeps a valid encoding so that only the level is
  // wrong.
  const Case cases[] = {
      {"", "",
       "starting app: creating klogger: [logger] build logger: no encoder name "
       "specified\n"},
      {"xml", "",
       "starting app: creating klogger: [logger] build logger: no encoder "
       "registered "
       "for name \"xml\"\n"},
      {"json", "  level: verbose\n",
       "starting app: creating klogger: [logger] parse log level: unrecognized "
       "level: "
       "\"verbose\"\n"},
  };
  for (const auto& c : cases) {
    ServiceOptions options;
    options.encoding = c.encoding;
    options.logging_extra = c.logging_extra;
    // "level: info" comes first in the file; a second level key replaces it.
    auto service = Start(options);
    // No signal is sent, so the process has to end by itself. Waiting first also means that its
    // error output is complete when it is searched.
    EXPECT_EQ(service->Wait(), 1);
    EXPECT_NE(service->Stderr().find(c.line), std::string::npos)
        << service->Stderr();
  }
}

}  // namespace
}  // namespace cryptoengine::testing
