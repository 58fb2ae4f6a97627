// The process as operators see it: command line, configuration failures,
// exit statuses, start-up, the served contract and shutdown on signals.
#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "process.h"
#include "proto/grpc/crypto_engine_service.grpc.pb.h"
#include "service_fixture.h"

namespace cryptoengine::testing {
namespace {

// Fills in only the options that the tests vary and leaves the rest as ServiceOptions sets them.
// `size` is text so that a test can pass one that does not parse, such as "16XB" or "".
// `listen_extra` is YAML and must bring its own indentation, as the pprof blocks below do.
std::string ServiceConfig(int grpc_port, const std::string& size = "4MB",
                          const std::string& listen_extra = "") {
  ServiceOptions options;
  options.grpc_port = grpc_port;
  options.max_receive_message_size = size;
  options.listen_extra = listen_extra;
  // Inside this namespace `testing::` means cryptoengine::testing. GoogleTest's namespace has to
  // be written `::testing`, as the fixture's base class is.
  return testing::ServiceConfig(options);
}

std::string ServiceConfigWithSecret(const std::string& secret) {
  ServiceOptions options;
  options.secret = secret;
  return testing::ServiceConfig(options);
}

TEST(CommandLineTest, ExitStatusesAndTexts) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;
  };
  // An absent and an empty "-config" must end alike. An unknown flag is told apart by status 2,
  // and asking for help counts as success.
  const Case cases[] = {
      {{}, 1, "\"-config\" is a mandatory parameter\n"},
      {{"-config", ""}, 1, "\"-config\" is a mandatory parameter\n"},
      {{"-verbose"}, 2, "flag provided but not defined: -verbose\nUsage of "},
      {{"-h"}, 0, "  -config string\n    \tspecify config file to use\n"},
  };
  for (const auto& c : cases) {
    Process p(c.args);
    // Waiting first means the text is searched after the process has ended.
    EXPECT_EQ(p.Wait(), c.status);
    EXPECT_NE(p.Stderr().find(c.text), std::string::npos) << p.Stderr();
  }
}

TEST(StartupTest, FailuresEndWithOneLineAndStatus1) {
  TempDir dir;
  // Used twice: the holder below occupies this port, and the last case configures the service with
  // it.
  const int busy_port = FreePort();
  // Hold a port so that the service cannot listen on it.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(busy_port);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // On Linux a port with a listening socket cannot be bound by another one that merely sets
  // SO_REUSEADDR, so the conflict does not depend on that option of the service.
  ASSERT_EQ(listen(holder, 1), 0);

  struct Case {
    std::string file;
    std::string content;
    std::string line;
  };
  // The cases follow the start-up stages: file type, YAML syntax, typed values, then the parts of
  // the app. A line ending in "\n" also pins the end of the message, while the others leave the
  // rest open. The suffix of "16XB" is reported in lower case. In "not base64" the first illegal
  // character is the space, which is byte 3 counting from 0.
  const Case cases[] = {
      {"c.ini", "x=1",
       "failed to load config: Unsupported Config Type \"ini\""},
      {"c.yaml", "Listen: [unclosed",
       "failed to load config: While parsing config: "},
      {"c.yaml", "Listen:\n  grpc:\n    Port: abc\n",
       "unable to unmarshall the config "},
      {"c.yaml", ServiceConfig(FreePort(), "16XB"),
       "starting app: initializing GRPC server: parsing MaxReceiveMessageSize: "
       "invalid suffix: 'xb'\n"},
      {"c.yaml", ServiceConfig(FreePort(), ""),
       "starting app: initializing GRPC server: parsing MaxReceiveMessageSize: "
       "invalid size: ''\n"},
      {"c.yaml", ServiceConfigWithSecret(""),
       "starting app: creating crypto service: creating storage scrambler: "
       "empty "
       "secret\n"},
      {"c.yaml", ServiceConfigWithSecret("not base64"),
       "starting app: creating crypto service: creating storage scrambler: "
       "decoding "
       "secret: illegal base64 data at input byte 3\n"},
      {"c.yaml", ServiceConfig(busy_port),
       fmt::format("starting app: initializing GRPC server: listening: listen "
                   "tcp 127.0.0.1:{}: bind: address already in use\n",
                   busy_port)},
  };
  for (const auto& c : cases) {
    // Most cases share the name c.yaml. That works because each process has ended before the next
    // round writes its file.
    Process p({"-config", dir.Write(c.file, c.content)});
    EXPECT_EQ(p.Wait(), 1) << c.line;
    EXPECT_NE(p.Stderr().find(c.line), std::string::npos)
        << "want: " << c.line << "\ngot: " << p.Stderr();
  }
  // The holder stays open until the loop is over, since the last case needs the port to be taken.
  close(holder);
}

// The failure's own text names the fault; the line before it says where
// the secret comes from and what it must be, without quoting it.
TEST(StartupTest, UnusableSecretNamesItsKeysAndFormat) {
  TempDir dir;
  Process p(
      {"-config", dir.Write("c.yaml", ServiceConfigWithSecret("n0t+b64"))});
  EXPECT_EQ(p.Wait(), 1);
  const std::string log = p.Stderr();
  // The structured log line is checked apart from the hints below, so a hint that moves to another
  // field of the log still passes.
  EXPECT_NE(log.find(R"("msg":"storage secret unusable")"), std::string::npos)
      << log;
  // An operator can set the secret by file key or by environment variable, so both names must
  // appear, together with a command that makes a valid one. Its `tr` swaps '+' and '/' for '-' and
  // '_', the URL-safe alphabet, which is why "n0t+b64" is refused.
  for (const char* text :
       {"Application.Scrambler.SecretKey", "APPLICATION_SCRAMBLER_SECRETKEY",
        "openssl rand -base64 32 | tr '+/' '-_'"}) {
    EXPECT_NE(log.find(text), std::string::npos) << text;
  }
  // The rejected value must not leak into the log, even though it is unusable.
  EXPECT_EQ(log.find("n0t+b64"), std::string::npos) << log;
}

TEST(StartupTest, UnaryTimeLimitMustBePositive) {
  TempDir dir;
  const std::string config = dir.Write("c.yaml", ServiceConfig(FreePort()));
  // Zero is the boundary and -1s lies below it. The limit comes through the environment, so one
  // file serves both rounds.
  for (const char* limit : {"0s", "-1s"}) {
    Process p({"-config", config},
              {{"LISTEN_GRPC_MAXREQUESTPROCESSINGTIME", limit}});
    EXPECT_EQ(p.Wait(), 1) << limit;
    EXPECT_NE(p.Stderr().find("starting app: initializing GRPC server: "
                              "MaxRequestProcessingTime must be greater than "
                              "0\n"),
              std::string::npos)
        << limit << ": " << p.Stderr();
  }
}

TEST(StartupTest, MissingFileNamesTheSystemError) {
  Process p({"-config", "/nonexistent/config.yaml"});
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_NE(
      p.Stderr().find("failed to load config: open /nonexistent/config.yaml: "
                      "no such file or directory"),
      std::string::npos)
      << p.Stderr();
}

// Base for tests that need a live service. A test keeps the returned Process in a local variable,
// which is destroyed before the fixture's directory.
class RunningServiceTest : public ::testing::Test {
 protected:
  // Starts the service; Connect waits until its gRPC port answers.
  std::unique_ptr<Process> Start(const std::string& config,
                                 std::map<std::string, std::string> env = {}) {
    // Returns without waiting for start-up, so a test must call Connect or WaitForStderr before it
    // relies on the service.
    return std::make_unique<Process>(
        std::vector<std::string>{"-config", dir_.Write("config.yaml", config)},
        env);
  }

  TempDir dir_;
};

TEST_F(RunningServiceTest, EveryMethodOfTheContractIsServed) {
  const int port = FreePort();
  auto service = Start(ServiceConfig(port), {{"VERSION", "1.2.3"}});
  grpc::GenericStub stub(Connect(port));

  // Any message of the .proto file leads to its file descriptor and from there to the service, so
  // the method names come from the contract and not from a list kept here.
  const auto* descriptor = qm_crypto_engine::CreateSessionRequest::descriptor()
                               ->file()
                               ->FindServiceByName("CryptoEngineService");
  ASSERT_NE(descriptor, nullptr);
  // Pins the size of the contract: adding or removing a method fails here until the number is
  // changed on purpose.
  ASSERT_EQ(descriptor->method_count(), 21);
  for (int i = 0; i < descriptor->method_count(); ++i) {
    const std::string name = descriptor->method(i)->name();
    grpc::Status status =
        CallRaw(stub, "/qm_crypto_engine.CryptoEngineService/" + name);
    // Any other status passes, including an error about the request, because the test asks only
    // whether a handler is registered.
    EXPECT_NE(status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << name;
  }
  const std::string log = service->Stderr();
  EXPECT_NE(log.find(R"("msg":"using config file","path":")"),
            std::string::npos);
  EXPECT_NE(log.find(R"("msg":"app version","version":"1.2.3"})"),
            std::string::npos);
  EXPECT_NE(log.find(R"("cpu_num":)"), std::string::npos);
  // This configuration has no pprof block, so that listener must stay off.
  EXPECT_EQ(log.find("starting pprof"), std::string::npos);
}

TEST_F(RunningServiceTest, SigtermStopsGracefullyWithStatus0) {
  const int port = FreePort();
  auto service = Start(ServiceConfig(port));
  // The signal must meet a service that is already up, so the port has to answer first.
  Connect(port);
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(), 0) << service->Stderr();
  const std::string log = service->Stderr();
  const size_t got =
      log.find(R"("msg":"got OS signal","signal":"terminated"})");
  const size_t stopped = log.find(R"("msg":"app stopped"})");
  ASSERT_NE(got, std::string::npos) << log;
  ASSERT_NE(stopped, std::string::npos) << log;
  // Both lines being present is not enough: the signal must be logged before the stop.
  EXPECT_LT(got, stopped);
}

// Keeps `kInFlight` unary calls in flight over `kChannels` connections until
// Stop, and counts their statuses.
class CallStorm {
 public:
  static constexpr int kChannels = 4;
  static constexpr int kInFlight = 64;

  explicit CallStorm(int port) {
    for (int i = 0; i < kChannels; ++i) {
      grpc::ChannelArguments args;
      // gRPC may share one connection between channels with equal target and arguments. A
      // differing argument keeps them apart.
      args.SetInt("storm-channel", i);  // a connection of its own
      stubs_.push_back(qm_crypto_engine::CryptoEngineService::NewStub(
          grpc::CreateCustomChannel(fmt::format("127.0.0.1:{}", port),
                                    grpc::InsecureChannelCredentials(), args)));
    }
    // Runs after all stubs exist, because callbacks start new calls through stubs_ at once. 64
    // calls over 4 channels makes 16 on each.
    for (int i = 0; i < kInFlight; ++i) Fire(i % kChannels);
  }

  // Waits until `n` calls have ended with `code`.
  void WaitFor(grpc::StatusCode code, int n) {
    std::unique_lock lock(mu_);
    // There is no timeout, so the caller must expect `n` such calls to come. operator[] adds a
    // zero entry for a code not seen yet, which is one reason the lock is needed.
    ended_.wait(lock, [&] { return counts_[code] >= n; });
  }

  // Fires no more calls and gives the count of each status once every call
  // has ended.
  std::map<grpc::StatusCode, int> Stop() {
    std::unique_lock lock(mu_);
    // Set under the lock that Fire takes to check it, so a call is either already counted in
    // in_flight_ or never starts. Between a callback's decrement and its next Fire the count dips,
    // but with stopping_ set it cannot rise again, so zero is final.
    stopping_ = true;
    ended_.wait(lock, [&] { return in_flight_ == 0; });
    return counts_;
  }

 private:
  // What one asynchronous call works on. gRPC uses all three through pointers until the callback
  // runs, so they live together on the heap.
  struct Call {
    grpc::ClientContext context;
    google::protobuf::Empty request;
    qm_crypto_engine::GetEncryptionKeyIDResponse response;
  };

  // Starts one call and, through its callback, the next one on the same channel when it ends. That
  // keeps the number in flight steady, and refused calls are replaced too.
  void Fire(int channel) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      // Counted before the call starts, so that Stop cannot see zero while one is about to begin.
      // The lock is released before the call because the callback takes it as well.
      ++in_flight_;
    }
    auto* call = new Call;
    // Bounds how long Stop can wait: a stuck call ends after 30 seconds with DEADLINE_EXCEEDED,
    // which the test then reports as an unexpected code.
    call->context.set_deadline(std::chrono::system_clock::now() +
                               std::chrono::seconds(30));
    stubs_[channel]->async()->GetEncryptionKeyID(
        &call->context, &call->request, &call->response,
        [this, call, channel](grpc::Status status) {
          // The callback owns the call. The status was passed by value, so nothing below needs it
          // any more.
          delete call;
          {
            std::lock_guard lock(mu_);
            // Both counters change under one lock, so once in_flight_ is zero every ended call is
            // in counts_.
            ++counts_[status.error_code()];
            --in_flight_;
          }
          ended_.notify_all();
          Fire(channel);
        });
  }

  // Filled in the constructor before the first call and only read afterwards, hence used without
  // mu_.
  std::vector<std::unique_ptr<qm_crypto_engine::CryptoEngineService::Stub>>
      stubs_;
  std::mutex mu_;
  // WaitFor and Stop wait on this for different conditions, so each ended call wakes all waiters
  // and they check for themselves.
  std::condition_variable ended_;
  std::map<grpc::StatusCode, int> counts_;  // guarded by mu_
  int in_flight_ = 0;                       // guarded by mu_
  bool stopping_ = false;                   // guarded by mu_
};

// Calls keep coming across SIGTERM: each one either runs to its end or is
// refused UNAVAILABLE, which callers may retry elsewhere; none is dropped.
TEST_F(RunningServiceTest, CallsMeetingSigtermEndOkOrUnavailable) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a thread-sanitized service is slow enough to meet gRPC's "
                  "own CANCELLED at the end of the drain window";
#endif
  const int port = FreePort();
  auto service = Start(ServiceConfig(port));
  Connect(port);
  CallStorm storm(port);
  // With 64 calls in flight, 500 successes show a steady load before the signal is sent.
  storm.WaitFor(grpc::StatusCode::OK, 500);
  service->Signal(SIGTERM);
  // Keeps the load up until the shutdown has visibly refused calls. Stopping sooner could let the
  // test pass without any call meeting it.
  storm.WaitFor(grpc::StatusCode::UNAVAILABLE, 100);
  std::map<grpc::StatusCode, int> counts = storm.Stop();
  ASSERT_EQ(service->Wait(), 0) << service->Stderr();
  for (const auto& [code, n] : counts) {
    EXPECT_TRUE(code == grpc::StatusCode::OK ||
                code == grpc::StatusCode::UNAVAILABLE)
        << n << " calls ended with code " << static_cast<int>(code);
  }
  // Every call the service answered OK reached its caller.
  const std::string log = service->Stderr();
  // Compares the two sides: a reply lost on the way would leave the service's log with more OK
  // lines than the callers counted.
  EXPECT_EQ(counts[grpc::StatusCode::OK],
            static_cast<int>(LinesWith(log, R"("grpc.code":"OK")").size()));
  // Each call the service finished was either OK or refused because it was stopping. The callers'
  // UNAVAILABLE count is not compared, since gRPC also gives that code to calls that find no
  // connection and never reach the service.
  EXPECT_EQ(LinesWith(log, R"("msg":"finished call")").size(),
            LinesWith(log, R"("grpc.code":"OK")").size() +
                LinesWith(log, R"("grpc.error":"rpc error: code = )"
                               R"(Unavailable desc = service is stopping")")
                    .size());
}

TEST_F(RunningServiceTest, SecondSignalDuringShutdownDoesNotCutItShort) {
  const int port = FreePort();
  auto service = Start(ServiceConfig(port));
  Connect(port);
  service->Signal(SIGINT);
  // Waiting for the log line proves the first signal was taken, so the second one arrives during
  // the shutdown and not together with the first.
  ASSERT_TRUE(service->WaitForStderr(R"("signal":"interrupt")"));
  service->Signal(SIGTERM);  // lands in the one-second pause
  EXPECT_EQ(service->Wait(), 0) << service->Stderr();
  EXPECT_NE(service->Stderr().find("app stopped"), std::string::npos);
}

TEST_F(RunningServiceTest, EnvironmentOverridesOnlyKeysInTheFile) {
  const int file_port = FreePort();
  const int env_port = FreePort();
  // The variable's name is the key's path in capitals joined by underscores: Listen.grpc.Port
  // becomes LISTEN_GRPC_PORT. The file does hold that key, so the variable wins and the service
  // must answer on env_port.
  auto service = Start(ServiceConfig(file_port),
                       {{"LISTEN_GRPC_PORT", std::to_string(env_port)}});
  grpc::GenericStub stub(Connect(env_port));
  EXPECT_TRUE(
      CallRaw(stub, "/qm_crypto_engine.CryptoEngineService/GetEncryptionKeyID")
          .ok());
}

TEST_F(RunningServiceTest, ProfilingEndpointsWhenEnabled) {
  const int port = FreePort();
  const int pprof_port = FreePort();
  auto service = Start(
      ServiceConfig(port, "4MB",
                    fmt::format("  pprof:\n    IsEnabled: true\n    Host: "
                                "127.0.0.1\n    Port: {}\n",
                                pprof_port)));
  Connect(port);
  ASSERT_TRUE(service->WaitForStderr(fmt::format(
      R"("msg":"starting pprof","address":"127.0.0.1:{}")", pprof_port)));
  httplib::Client http("127.0.0.1", pprof_port);
  http.set_read_timeout(10);
  auto index = http.Get("/debug/pprof/");
  // The start-up line may appear before the listener accepts connections, so a failed request is
  // repeated for up to 100 pauses of 50 ms, about 5 seconds.
  for (int i = 0; i < 100 && !index; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    index = http.Get("/debug/pprof/");
  }
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  auto cmdline = http.Get("/debug/pprof/cmdline");
  ASSERT_TRUE(cmdline);
  // The arguments are separated by NUL bytes. The explicit length 8 covers the 7 characters of
  // "-config" and its NUL, which a plain C string would drop.
  EXPECT_NE(cmdline->body.find(std::string("-config\0", 8)), std::string::npos);
  // The profile is sampled for one second before the answer comes, well within the 10-second read
  // timeout set above.
  auto profile = http.Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->status, 200);
  EXPECT_FALSE(profile->body.empty());
  auto heap = http.Get("/debug/pprof/heap");
  ASSERT_TRUE(heap);
  EXPECT_EQ(heap->status, 200);
  // The profiling port must not answer paths outside its own.
  auto other = http.Get("/metrics");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
}

// The start-up line of one listener, with the address it bound.
std::string ListeningLine(const std::string& server, int port) {
  return fmt::format(R"("server":"{}","addr":"127.0.0.1:{}")", server, port);
}

// The two leading spaces put the block under the file's Listen key. Port 0 is allowed and leaves
// the choice to the system.
std::string PprofListen(int port) {
  return fmt::format(
      "  pprof:\n    IsEnabled: true\n    Host: 127.0.0.1\n    Port: {}\n",
      port);
}

// Keys and variables that change nothing are named at start-up, values never;
// the service starts as it would without them.
TEST_F(RunningServiceTest, WarnsOfKeysAndVariablesThatChangeNothing) {
  ServiceOptions options;
  // "Prot" is a misspelling with Port as its nearest key. The second key differs from
  // MaxReceiveMessageSize only in case, so it counts as the same key given twice.
  options.grpc_extra = "    Prot: 7000\n    maxreceivemessagesize: 5MB\n";
  auto service =
      Start(testing::ServiceConfig(options),
            {{"APPLICATION_SCRAMBLER_PREVIOUSSECRETKEYS", "b2rbMWMiH9NtoL=="}});
  Connect(options.grpc_port);
  // The log is copied only after the listener has reported itself, so the start-up warnings can be
  // looked for in one snapshot.
  ASSERT_TRUE(service->WaitForStderr(ListeningLine("grpc", options.grpc_port)));
  const std::string log = service->Stderr();
  for (const std::string warning : {
           R"("level":"WARN","msg":"unknown configuration key, ignored","key":"listen.grpc.prot","nearest":"Listen.grpc.Port"})",
           R"("level":"WARN","msg":"configuration key given more than once, the last value is used","key":"listen.grpc.maxreceivemessagesize"})",
           R"("level":"WARN","msg":"environment variable ignored: its key is absent from the configuration file","key":"Application.Scrambler.PreviousSecretKeys","variable":"APPLICATION_SCRAMBLER_PREVIOUSSECRETKEYS"})",
       }) {
    EXPECT_NE(log.find(warning), std::string::npos) << warning << "\n" << log;
  }
  // Searched without the "==" padding, so the value is found even if it was logged with the
  // padding cut off.
  EXPECT_EQ(log.find("b2xkLXNlY3JldA"), std::string::npos);
  EXPECT_EQ(log.find(kTestSecret), std::string::npos);
}

// Every HTTP request below is closed by the server first, which leaves the
// connection in TIME-WAIT on the listener's port: the next process must bind
// across it.
TEST_F(RunningServiceTest, RestartRebindsEveryListenerAtOnce) {
  ServiceOptions options;
  const int pprof_port = FreePort();
  options.listen_extra = PprofListen(pprof_port);
  // Written once, so both runs use exactly the same ports.
  const std::string config =
      dir_.Write("config.yaml", testing::ServiceConfig(options));
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first start" : "restart");
    // Lives for one round only: the first process has been waited for before the second one
    // starts.
    Process service({"-config", config});
    for (const auto& [server, port] :
         {std::pair{"grpc", options.grpc_port},
          std::pair{"monitoring", options.monitoring_port},
          std::pair{"pprof", pprof_port}}) {
      // Each listener must report its address before any request is sent, so a failed bind shows
      // up here with the log beside it.
      ASSERT_TRUE(service.WaitForStderr(ListeningLine(server, port)))
          << service.Stderr();
    }
    grpc::GenericStub stub(Connect(options.grpc_port));
    EXPECT_TRUE(
        CallRaw(stub, std::string(kServicePrefix) + "GetEncryptionKeyID").ok());
    httplib::Client monitoring("127.0.0.1", options.monitoring_port);
    const auto ready = monitoring.Get("/api/v1/ready");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 200);
    httplib::Client pprof("127.0.0.1", pprof_port);
    const auto cmdline = pprof.Get("/debug/pprof/cmdline");
    ASSERT_TRUE(cmdline);
    EXPECT_EQ(cmdline->status, 200);

    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(), 0);
    EXPECT_EQ(service.Stderr().find("address already in use"),
              std::string::npos)
        << service.Stderr();
  }
}

// Port 0 lets the system choose; the start-up line names the port chosen.
TEST_F(RunningServiceTest, ListenersLogThePortsTheyBound) {
  ServiceOptions options;
  options.monitoring_port = 0;
  options.listen_extra = PprofListen(0);
  auto service = Start(testing::ServiceConfig(options));
  for (const std::string server : {"monitoring", "pprof"}) {
    // Stops right before the port number, so its end marks where the digits begin.
    const std::string prefix =
        fmt::format(R"("server":"{}","addr":"127.0.0.1:)", server);
    ASSERT_TRUE(service->WaitForStderr(prefix)) << service->Stderr();
    const std::string log = service->Stderr();
    const int port = std::atoi(log.c_str() + log.find(prefix) + prefix.size());
    // A zero here would mean that the configured port was logged and not the bound one.
    ASSERT_GT(port, 0) << log;
    httplib::Client http("127.0.0.1", port);
    // Each listener is asked for a path of its own, which shows that the logged port belongs to
    // that server.
    const auto answer =
        http.Get(server == "pprof" ? "/debug/pprof/" : "/api/v1/health");
    ASSERT_TRUE(answer) << server;
    EXPECT_EQ(answer->status, 200) << server;
  }
}

}  // namespace
}  // namespace cryptoengine::testing
