// Inspection against a real DLP adapter stand-in: what arrives at the
// adapter, plaintext and mutual TLS, failures and start-up checks.
#include <fmt/format.h>
#include <grpcpp/security/server_credentials.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "dlp/test_adapter.h"
#include "tls/test_certs.h"
#include "process.h"
#include "service_fixture.h"

namespace cryptoengine::testing {
namespace {

namespace pb = ::qm_crypto_engine;
using dlp::TestAdapter;
using tls::TestPKI;
using Metadata = std::map<std::string, std::string>;

// What a test may vary in the DLP part of the configuration. The strings are pasted into the YAML
// unchecked, so a test can also give values the service has to refuse, such as a chunk size of
// "12QB".
struct DLPSettings {
  std::string hosts;
  std::string timeout = "5s";
  std::string chunk = "1000";
  std::string ssl = "";  // lines under ssl, indented 6
  int conns = 2;
  int inspections = 0;    // MaxConcurrentInspections; 0 leaves the default
  std::string top_level;  // more top-level sections, after the others
};

// The service configuration with inspection on; the Application block is
// the last one of ServiceConfig, so DLP lines can follow it.
std::string DLPConfig(const ServiceOptions& options, const DLPSettings& d) {
  // The indented DLP lines continue the section that ServiceConfig ends with, while Services
  // starts a new one at column 0. Optional parts expand to nothing or to whole lines that end in a
  // newline, which keeps the YAML indentation intact. A cap of 0 leaves the key out altogether
  // rather than writing a zero.
  return ServiceConfig(options) +
         fmt::format(R"(  DLP:
    IsEnabled: true
    FileChunkSize: "{}"
{}Services:
  grpc:
    dlp-adapter:
      hosts: "{}"
      requestTimeOut: {}
      connections:
        minOpenConns: {}
{})",
                     d.chunk,
                     d.inspections == 0
                         ? ""
                         : fmt::format("    MaxConcurrentInspections: {}\n",
                                       d.inspections),
                     d.hosts, d.timeout, d.conns,
                     d.ssl.empty() ? "" : "      ssl:\n" + d.ssl) +
         d.top_level;
}

// Turns each line break into a backslash and an n, which a double-quoted YAML string reads back as
// a line break. A PEM can then stand inline where a file path could. The loop ends because the
// replacement contains no real line break.
std::string OneLine(std::string pem) {
  for (size_t i; (i = pem.find('\n')) != std::string::npos;) {
    pem.replace(i, 1, "\\n");
  }
  return pem;
}

std::shared_ptr<grpc::ServerCredentials> AdapterTLS(const TestPKI& pki,
                                                    bool require_client) {
  grpc::SslServerCredentialsOptions options(
      require_client
          ? GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY
          : GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  // On a server these roots verify client certificates, so with require_client only clients signed
  // by this PKI's CA get through.
  options.pem_root_certs = pki.ca.cert;
  options.pem_key_cert_pairs.push_back({pki.server.key, pki.server.cert});
  return grpc::SslServerCredentials(options);
}

// Runs the service as a separate process and calls it over gRPC. A test first creates its adapter,
// whose address goes into the settings, then calls Start, and only then the Inspect helpers, which
// need stub_. Values sealed under storage_key_ can be opened by the service.
class DLPTest : public ::testing::Test {
 protected:
  // When called again, the new process is created before the assignment destroys the old one. The
  // caller therefore has to renew options_ first, or both would be given the same gRPC port.
  void Start(const DLPSettings& settings) {
    service_ = std::make_unique<Process>(std::vector<std::string>{
        "-config", dir_.Write("config.yaml", DLPConfig(options_, settings))});
    stub_ = pb::CryptoEngineService::NewStub(Connect(options_.grpc_port));
  }

  // The paths name the JSON values that are sealed and must be decrypted before inspection; with
  // none, the text is inspected as it stands. Leaving out the message info provokes the missing
  // organization error.
  grpc::Status InspectMessage(const std::string& data,
                              std::vector<std::string> paths = {},
                              bool with_info = true) {
    pb::InspectMessageRequest request;
    request.set_data(data);
    for (auto& p : paths) request.add_json_paths(p);
    if (with_info) {
      auto* info = request.mutable_message_info();
      info->set_organization_id("org-1");
      info->set_conversation_id("chat-2");
      info->set_message_id("msg-3");
      info->set_author_email("a@example.com");
      info->set_http_method("POST");
      info->set_http_url("https://chat.example/api");
    }
    grpc::ClientContext ctx;
    ctx.AddMetadata("x-request-id", "req-dlp-1");
    google::protobuf::Empty reply;
    return stub_->InspectMessage(&ctx, request, &reply);
  }

  grpc::Status InspectFile(const std::string& file_data) {
    pb::InspectFileRequest request;
    request.set_file_data(file_data);
    auto* info = request.mutable_file_info();
    info->set_organization_id("org-1");
    info->set_attachment_id("att-4");
    info->set_file_name("a.bin");
    // Deliberately unlike the real size: the adapter is expected to be told the length of the
    // decrypted content instead.
    info->set_file_size(7);
    info->set_mime_type("application/octet-stream");
    grpc::ClientContext ctx;
    google::protobuf::Empty reply;
    return stub_->InspectFile(&ctx, request, &reply);
  }

  // The text is inserted without JSON escaping, so it must not contain quotes or backslashes.
  // Base64 has neither.
  std::string Formatted(const std::string& text_value) {
    return R"({"Elements":[{"Type":"text","Text":")" + text_value + R"("}]})";
  }

  const std::string storage_key_ = DeriveKey(UnBase64Url(kTestSecret));
  ServiceOptions options_;
  // Declared before service_, and so destroyed after it: the directory with the configuration
  // outlives the process that was started from it.
  TempDir dir_;
  std::unique_ptr<Process> service_;
  std::unique_ptr<pb::CryptoEngineService::Stub> stub_;
};

TEST_F(DLPTest, MessageAndFileArriveAsSent) {
  TestAdapter adapter;
  Start({.hosts = adapter.address()});

  // Sealed and then encoded, since the raw bytes could not stand in a JSON string. The adapter
  // must receive the plaintext, which shows that the path was followed and the value decrypted.
  const std::string sealed = Base64(Seal(storage_key_, "hello there"));
  ASSERT_TRUE(InspectMessage(Formatted(sealed), {"Elements.#.Text"}).ok());
  ASSERT_EQ(adapter.texts().size(), 1u);
  const auto text = adapter.texts()[0];
  EXPECT_EQ(text.mode(), 1);
  EXPECT_EQ(text.organization_id(), "org-1");
  EXPECT_EQ(text.http_method(), "POST");
  EXPECT_EQ(text.http_url(), "https://chat.example/api");
  EXPECT_EQ(text.content(), "hello there");
  // Comparing the whole map also fixes the keys that have no value in the request: they arrive as
  // empty strings rather than being absent, and no other key is added.
  EXPECT_EQ(Metadata(text.metadata().begin(), text.metadata().end()),
            (Metadata{{"message_id", "msg-3"},
                      {"sender_user_id", ""},
                      {"sender_user_ip", ""},
                      {"sender_email", "a@example.com"},
                      {"send_date", ""},
                      {"chat_id", "chat-2"},
                      {"chat_name", ""}}));
  // The request id set on the client's call is passed on to the adapter.
  EXPECT_EQ(adapter.request_ids(), std::vector<std::string>{"req-dlp-1"});

  // With the default chunk setting of 1000, 2500 bytes must arrive as 1000, 1000 and 500, after
  // the message that carries the file's info.
  std::string plain(2500, 'x');
  ASSERT_TRUE(InspectFile(Seal(storage_key_, plain)).ok());
  ASSERT_EQ(adapter.files().size(), 1u);
  const dlp::ReceivedFile file = adapter.files()[0];
  EXPECT_TRUE(file.info_first);
  EXPECT_EQ(file.chunk_sizes, (std::vector<size_t>{1000, 1000, 500}));
  EXPECT_EQ(file.content, plain);
  EXPECT_EQ(file.info.filesize(), 2500);
  EXPECT_EQ(file.info.mode(), 1);
  EXPECT_EQ(file.info.name(), "a.bin");
  EXPECT_EQ(file.info.metadata().at("attachment_id"), "att-4");
  EXPECT_EQ(file.info.metadata().size(), 8u);
}

// The unreachable collector must not make the inspection fail, and the call to the adapter must
// carry a trace header but none of the service's own metadata.
TEST_F(DLPTest, TracedInspectionContinuesTheTraceAndSendsNothingInternal) {
  TestAdapter adapter;
  // Tracing on, sampling everything, towards a collector that is not there.
  const std::string tracing = fmt::format(R"(Infrastructure:
  Tracing:
    main:
      IsEnabled: true
      Environment: test
      Host: 127.0.0.1
      Port: {}
      ServiceName: crypto-engine
      samplerTraceIDRatioBased: 1
)",
                                          FreePort());
  Start({.hosts = adapter.address(), .top_level = tracing});
  ASSERT_TRUE(InspectMessage(Formatted("hello")).ok());
  const std::vector<Metadata> calls = adapter.metadata();
  ASSERT_EQ(calls.size(), 1u);
  const Metadata& sent = calls[0];
  ASSERT_TRUE(sent.contains("traceparent"));
  // A W3C traceparent has fields of 2, 32, 16 and 2 hex digits joined by three dashes: 52 + 3 = 55
  // characters.
  EXPECT_EQ(sent.at("traceparent").size(), 55u);
  for (const auto& [key, value] : sent) {
    EXPECT_FALSE(key.starts_with("x-crypto-engine")) << key;
  }
}

// Goes from requests that are refused before the adapter is involved, through ones with nothing to
// inspect, to failures of the adapter itself. The order matters, because the call counter has to
// be still at zero for the first two groups.
TEST_F(DLPTest, BadRequestsAndAdapterFailuresAreInternal) {
  TestAdapter adapter;
  Start({.hosts = adapter.address(), .timeout = "300ms"});
  const struct {
    std::function<grpc::Status()> call;
    std::string want;  // prefix of the status message
  } cases[] = {
      {[&] { return InspectMessage(Formatted("t"), {}, false); },
       "organization_id is required"},
      {[&] { return InspectMessage("{not json"); },
       "inspect message payload must be valid JSON"},
      {[&] { return InspectFile("not a sealed value"); }, "decrypting file: "},
  };
  for (const auto& c : cases) {
    const grpc::Status s = c.call();
    // Even faults in the request itself are reported as INTERNAL, so only the message tells the
    // cases apart.
    EXPECT_EQ(s.error_code(), grpc::StatusCode::INTERNAL) << c.want;
    EXPECT_TRUE(s.error_message().starts_with(c.want)) << s.error_message();
  }
  // None of the three refused requests may have reached the adapter.
  EXPECT_EQ(adapter.calls(), 0);
  // Inspection finds no text: success without a call.
  EXPECT_TRUE(InspectMessage(R"({"Elements":[]})").ok());
  EXPECT_TRUE(InspectMessage("").ok());
  EXPECT_EQ(adapter.calls(), 0);

  // The stall outlasts the 300 ms request timeout set above, so the service gives up on the
  // adapter and reports the deadline in its message.
  adapter.set_behaviour(TestAdapter::Behaviour::kStall);
  grpc::Status slow = InspectMessage(Formatted("t"));
  EXPECT_EQ(slow.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(slow.error_message().starts_with(
      "inspecting text: rpc error: code = DeadlineExceeded"))
      << slow.error_message();
  adapter.set_behaviour(TestAdapter::Behaviour::kBreakAfterFirstChunk);
  // 5000 bytes make five chunks of 1000, so the adapter breaks the stream while there is still
  // data to send. Its own status, Aborted with its description, has to show up in the reply.
  grpc::Status reset = InspectFile(Seal(storage_key_, std::string(5000, 'r')));
  EXPECT_EQ(reset.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_NE(reset.error_message().find("code = Aborted desc = stream reset"),
            std::string::npos)
      << reset.error_message();
}

TEST_F(DLPTest, AdapterDownFailsEachCallWithoutStoppingTheService) {
  // The temporary adapter is destroyed at the end of this statement, which leaves an address where
  // it no longer listens.
  const std::string gone = TestAdapter().address();
  // An adapter that cannot be reached does not prevent start-up, unlike the invalid settings in
  // DLPStartupTest.
  Start({.hosts = gone});
  const grpc::Status s = InspectMessage(Formatted("t"));
  EXPECT_EQ(s.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(s.error_message().starts_with(
      "inspecting text: rpc error: code = Unavailable"))
      << s.error_message();
  // An empty message needs no adapter, so its success shows that the service is still answering
  // after the failed call.
  EXPECT_TRUE(InspectMessage("").ok());
}

// Each of ca, key and cert is either a file path or a PEM passed through OneLine; the tests use
// both forms. The eight spaces nest these lines below the "ssl:" key that DLPConfig writes with
// six.
std::string SSL(const std::string& ca, const std::string& key,
                const std::string& cert, bool skip_verify = false) {
  return fmt::format(
      "        isEnabled: true\n"
      "        server:\n          caCert: \"{}\"\n"
      "          insecureSkipVerify: {}\n"
      "        client:\n          privateKey: \"{}\"\n          cert: \"{}\"\n",
      ca, skip_verify, key, cert);
}

TEST_F(DLPTest, MutualTLS) {
  const TestPKI pki = tls::MakeTestPKI();
  // A complete second PKI, used both as a CA that did not sign the adapter's certificate and as
  // the source of a client certificate the adapter does not know.
  const TestPKI stranger = tls::MakeTestPKI("stranger CA");
  const std::string ca_file = dir_.Write("ca.pem", pki.ca.cert);
  const std::string key_file = dir_.Write("client.key", pki.client.key);
  const std::string cert_file = dir_.Write("client.crt", pki.client.cert);
  TestAdapter adapter(AdapterTLS(pki, /*require_client=*/true));
  // Reaches the same adapter as localhost, so that its certificate is also checked against that
  // name.
  const std::string by_name = "localhost:" + std::to_string(adapter.port());

  const struct {
    std::string hosts;
    std::string ssl;
    bool ok;
  } cases[] = {
      {adapter.address(), SSL(ca_file, key_file, cert_file), true},
      {by_name,
       SSL(OneLine(pki.ca.cert), OneLine(pki.client.key),
           OneLine(pki.client.cert)),
       true},
      // A CA that did not sign the adapter's certificate.
      {adapter.address(), SSL(OneLine(stranger.ca.cert), key_file, cert_file),
       false},
      {adapter.address(),
       SSL(OneLine(stranger.ca.cert), key_file, cert_file, true), true},
      // The adapter does not accept a client certificate of another CA.
      {adapter.address(),
       SSL(ca_file, OneLine(stranger.client.key),
           OneLine(stranger.client.cert)),
       false},
  };
  for (const auto& c : cases) {
    // Needed before each further Start, because the previous service is still running while the
    // next one is launched.
    options_ = ServiceOptions();
    Start({.hosts = c.hosts, .ssl = c.ssl});
    // All cases share one adapter and its list of texts keeps growing, so success is measured as
    // one more than before.
    const int before = static_cast<int>(adapter.texts().size());
    const grpc::Status s = InspectMessage(Formatted("over tls"));
    EXPECT_EQ(s.ok(), c.ok) << c.hosts << "\n" << c.ssl << s.error_message();
    if (c.ok) {
      EXPECT_EQ(static_cast<int>(adapter.texts().size()), before + 1);
    } else {
      EXPECT_EQ(s.error_code(), grpc::StatusCode::INTERNAL);
      // Only the common prefix is compared, which covers both an adapter the service does not
      // trust and a service the adapter turns away.
      EXPECT_TRUE(s.error_message().starts_with("inspecting text: rpc error: "))
          << s.error_message();
    }
  }

  // A client without any certificate is refused by the adapter itself.
  grpc::SslCredentialsOptions bare;
  // This client trusts the right CA and lacks only a certificate of its own, so its refusal shows
  // that the adapter really demands one. Without this check, the successful cases above would not
  // prove that the service presented its certificate.
  bare.pem_root_certs = pki.ca.cert;
  auto channel = grpc::CreateChannel(by_name, grpc::SslCredentials(bare));
  auto plain_stub = dlp_adapter_service::DlpAdapterService::NewStub(channel);
  grpc::ClientContext ctx;
  // Keeps the test from hanging should the connection attempt never settle.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  google::protobuf::Empty reply;
  EXPECT_FALSE(plain_stub->InspectText(&ctx, {}, &reply).ok());
}

// The highest "Threads" and the "VmHWM" (peak resident set, KiB) that
// /proc reports for a process while it runs.
class ProcessWatch {
 public:
  // Samples every 10 ms until told to stop, then once more. That last sample means even a watch
  // stopped at once has a reading, which Threads relies on. Peaks shorter than the interval can be
  // missed in the thread count.
  explicit ProcessWatch(pid_t pid)
      : thread_([this, pid](std::stop_token stop) {
          while (!stop.stop_requested()) {
            Sample(pid);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          Sample(pid);
        }) {}
  // The thread count now.
  static int Threads(pid_t pid) {
    ProcessWatch once(pid);
    return once.max_threads();
  }
  // Ends the watch: the sampling thread is joined before the result is read, so the plain fields
  // need no lock. Later calls find nothing to join and return the same value.
  int max_threads() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    return max_threads_;
  }
  long peak_rss_kib() {
    // Called for its side effect of stopping and joining the sampler before the field is read.
    max_threads();
    return peak_rss_kib_;
  }

 private:
  // If the process is gone the file does not open, and the earlier readings stay as they were.
  void Sample(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("Threads:")) {
        // This count goes up and down, so the highest reading is kept here. VmHWM is a high-water
        // mark kept by the kernel, so its latest reading is enough. Both conversions skip the
        // blanks after the label, and stol stops before the unit.
        max_threads_ = std::max(max_threads_, std::stoi(line.substr(8)));
      } else if (line.starts_with("VmHWM:")) {
        peak_rss_kib_ = std::stol(line.substr(6));
      }
    }
  }

  int max_threads_ = 0;
  long peak_rss_kib_ = 0;
  // Declared last so that the fields it writes are initialised before the thread starts, and so
  // that it is stopped and joined before they are destroyed.
  std::jthread thread_;
};

// Many concurrent 1 MiB files against an adapter that holds each one for a
// second: every call ends, no more inspections than the cap reach the
// adapter at once (the rest wait, and those still waiting at the 5 s call
// limit end there), and the service's threads and memory stay within its
// concurrency limits rather than growing with the callers.
TEST_F(DLPTest, ConcurrentFilesAgainstASlowAdapterStayBounded) {
  constexpr int kCalls = 200;
  constexpr int kInspections = 4;
  TestAdapter adapter;
  adapter.set_behaviour(TestAdapter::Behaviour::kStall);
  adapter.set_stall(std::chrono::seconds(1));
  // The 30 s adapter timeout is far above the one-second stall, so a call that gets a slot is not
  // cut short by it; what limits the waiting calls is the service's own call limit.
  Start({.hosts = adapter.address(),
         .timeout = "30s",
         .chunk = "64kb",
         .conns = 4,
         .inspections = kInspections});
  const std::string sealed = Seal(storage_key_, std::string(1 << 20, 'f'));
  ASSERT_TRUE(InspectFile(sealed).ok());  // connected, warmed up

  // Taken by a watch of its own, so that the baseline covers only the idle service after its
  // warm-up call.
  const int threads_before = ProcessWatch::Threads(service_->pid());
  ProcessWatch watch(service_->pid());
  // The callers update these from many threads at once: the counters are atomic, and mu guards the
  // list of unexpected messages.
  std::atomic<int> ok = 0, exhausted = 0, at_deadline = 0;
  std::vector<std::string> other;
  std::mutex mu;
  {
    // Leaving this block joins every caller, so all results are in before the counters and the
    // list are read without the lock.
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCalls; ++i) {
      callers.emplace_back([&] {
        const grpc::Status s = InspectFile(sealed);
        if (s.ok()) {
          ++ok;
        } else if (s.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) {
          // The service turning a call away is an accepted outcome under this load, as long as the
          // call ends.
          ++exhausted;
        } else if (s.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED ||
                   s.error_message().find("eadline") != std::string::npos) {
          ++at_deadline;  // waited for a slot, or got one late
        } else {
          std::lock_guard lock(mu);
          other.push_back(s.error_message());
        }
      });
    }
  }
  // Stops the sampling, so both peaks cover the burst alone and not the pause that follows.
  const int threads = watch.max_threads();
  const long peak_kib = watch.peak_rss_kib();
  // Lets the load drain before the threads are counted again; that last figure is only printed,
  // not checked.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::printf(
      "%d concurrent 1 MiB InspectFile: %d ok, %d resource exhausted, %d "
      "at their deadline; adapter ran at most %d at once; service peak RSS "
      "%ld MiB, threads %d before, at most %d during, %d two seconds after\n",
      kCalls, ok.load(), exhausted.load(), at_deadline.load(),
      adapter.max_running(), peak_kib / 1024, threads_before, threads,
      ProcessWatch::Threads(service_->pid()));
  // The streamed part is evaluated only when the expectation fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(other.empty()) << other.front();
  // Each caller adds to exactly one counter or to the list, so the sum shows that no call was
  // lost.
  EXPECT_EQ(ok + exhausted + at_deadline, kCalls);
  EXPECT_GT(ok, 0);
  // A call cut at its deadline while at the adapter gives its slot back at
  // once, but the stand-in, which does not watch cancellation, holds that
  // file for the rest of its stall: the adapter may briefly see a few more
  // than the cap.
  EXPECT_LE(adapter.max_running(), 2 * kInspections);
  // Generous bounds: the server's thread pool is capped well below one
  // thread per caller on top of gRPC's own, and each running call holds a
  // few copies of its file.
  EXPECT_LT(threads, 400);
  // The peak is in KiB, so 2 << 20 of them are 2 GiB, against 200 callers that send 1 MiB each.
  EXPECT_LT(peak_kib, 2L << 20);
}

// Each case has one wrong or missing setting, and the process must exit with an error that names
// it. No adapter is started, because these settings have to be refused without one. The last case
// also shows that the suffix is lowercased before it is looked up: "12QB" is reported as 'qb'.
TEST(DLPStartupTest, SettingsThatStopStartUp) {
  TempDir dir;
  const struct {
    DLPSettings settings;
    std::string line;
  } cases[] = {
      {{.hosts = "a:1,b:2"},
       "starting app: connecting to DLP adapter: too many hosts, only one "
       "allowed\n"},
      {{.hosts = "a:1", .conns = 0},
       "starting app: connecting to DLP adapter: invalid minimal connection "
       "number 0, must be positive\n"},
      {{.hosts = "a:1", .ssl = "        isEnabled: true\n"},
       "starting app: connecting to DLP adapter: building transport "
       "credentials: empty client private key value\n"},
      {{.hosts = "a:1", .chunk = "0"},
       "starting app: initializing DLP client: chunk size value must be "
       "positive\n"},
      {{.hosts = "a:1", .chunk = "12QB"},
       "starting app: initializing DLP client: parsing chunk size: invalid "
       "suffix: 'qb'\n"},
  };
  for (const auto& c : cases) {
    Process p({"-config", dir.Write("c.yaml", DLPConfig({}, c.settings))});
    // Waits for the process to exit by itself, so its error output is complete when it is searched
    // below.
    EXPECT_EQ(p.Wait(), 1) << c.line;
    // Searches rather than compares, so other output may surround the line. The newline at the end
    // of each expected text makes sure that nothing follows the message.
    EXPECT_NE(p.Stderr().find(c.line), std::string::npos)
        << "want: " << c.line << "\ngot: " << p.Stderr();
  }
}

}  // namespace
}  // namespace cryptoengine::testing
