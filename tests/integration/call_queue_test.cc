// How the service takes load, seen from outside: bursts of unary calls wait
// for the workers instead of being refused, the queue's bounds refuse with
// their text, a call that waits past its deadline ends without running, the
// drain finishes waiting calls, and idle operator streams hold no thread.
#include <fmt/format.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/codegen/rpc_method.h>
#include <grpcpp/impl/codegen/sync_stream.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "service_fixture.h"

namespace cryptoengine::testing {
namespace {

namespace pb = ::qm_crypto_engine;
using namespace std::chrono_literals;

// A schema of `patterns` distinct letter patterns, and a payload with a long
// value for each: a value longer than the pattern engine's bound (256 bytes,
// json/schema_regex.h) is matched by RE2, which takes several milliseconds
// to compile each of these. A call that keeps a worker busy for a while
// (1500: about 9 s on the 2-core machine this was written on).
std::string SlowSchema(int patterns) {
  std::string properties;
  for (int i = 0; i < patterns; ++i) {
    if (i > 0) properties += ',';
    properties += fmt::format(
        R"("p{0}":{{"type":"string","pattern":"^x*[\\p{{L}}\\p{{N}} ]{{0,12}}{0}$"}})",
        i);
  }
  return R"({"type":"object","properties":{)" + properties + "}}";
}

// The patterns of a call that holds a worker for about 9 s (a thread-
// sanitized build runs the service some ten times slower).
#if defined(__SANITIZE_THREAD__)
constexpr int kSlowPatterns = 150;
#else
constexpr int kSlowPatterns = 1500;
#endif

pb::EncryptTextToPersistentRequest SchemaCall(int patterns) {
  const std::string text(300, 'x');
  std::string data;
  for (int i = 0; i < patterns; ++i) {
    data += fmt::format(R"({}"p{}":"{} {}")", i == 0 ? "{" : ",", i, text, i);
  }
  pb::EncryptTextToPersistentRequest request;
  request.set_data(data + "}");
  request.set_json_schema(SlowSchema(patterns));
  return request;
}

// Unary calls started together on the callback client API; Wait gives
// their statuses once all have ended.
class Burst {
 public:
  explicit Burst(pb::CryptoEngineService::Stub& stub) : stub_(stub) {}

  void EncryptText(const pb::EncryptTextToPersistentRequest& request,
                   std::chrono::milliseconds deadline = 60s) {
    Call& call = NewCall(deadline);
    call.text_request = request;
    stub_.async()->EncryptTextToPersistent(
        &call.context, &call.text_request, &call.text_response,
        [this, &call](grpc::Status s) { Done(call, std::move(s)); });
  }

  void KeyID(std::chrono::milliseconds deadline = 60s) {
    Call& call = NewCall(deadline);
    stub_.async()->GetEncryptionKeyID(&call.context, &empty_, &call.key_id,
                                      [this, &call](grpc::Status s) {
                                        Done(call, std::move(s));
                                      });
  }

  std::vector<grpc::Status> Wait() {
    std::unique_lock lock(mu_);
    ended_.wait(lock, [&] { return done_ == calls_.size(); });
    std::vector<grpc::Status> out;
    for (const auto& call : calls_) out.push_back(call->status);
    return out;
  }

 private:
  struct Call {
    grpc::ClientContext context;
    pb::EncryptTextToPersistentRequest text_request;
    pb::EncryptTextToPersistentResponse text_response;
    pb::GetEncryptionKeyIDResponse key_id;
    grpc::Status status;
  };

  Call& NewCall(std::chrono::milliseconds deadline) {
    auto call = std::make_unique<Call>();
    call->context.set_deadline(std::chrono::system_clock::now() + deadline);
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    return *calls_.back();
  }

  void Done(Call& call, grpc::Status status) {
    std::lock_guard lock(mu_);
    call.status = std::move(status);
    ++done_;
    ended_.notify_all();
  }

  pb::CryptoEngineService::Stub& stub_;
  const google::protobuf::Empty empty_;
  std::mutex mu_;
  std::condition_variable ended_;
  std::vector<std::unique_ptr<Call>> calls_;  // guarded by mu_
  size_t done_ = 0;                           // guarded by mu_
};

std::map<grpc::StatusCode, int> CountCodes(
    const std::vector<grpc::Status>& statuses) {
  std::map<grpc::StatusCode, int> counts;
  for (const grpc::Status& s : statuses) ++counts[s.error_code()];
  return counts;
}

class CallQueueTest : public ::testing::Test {
 protected:
  // The calls that hold a worker run for seconds on a loaded machine: the
  // time limit is raised well past them.
  void Start() {
    service_ = std::make_unique<Process>(
        std::vector<std::string>{
            "-config", dir_.Write("config.yaml", ServiceConfig(options_))},
        std::map<std::string, std::string>{
            {"LISTEN_GRPC_MAXREQUESTPROCESSINGTIME", "120s"}});
    stub_ = pb::CryptoEngineService::NewStub(Connect(options_.grpc_port));
  }

  ServiceOptions options_;
  TempDir dir_;
  std::unique_ptr<Process> service_;
  std::unique_ptr<pb::CryptoEngineService::Stub> stub_;
};

TEST_F(CallQueueTest, BurstOfSlowCallsIsAnsweredInFull) {
  Start();
  const pb::EncryptTextToPersistentRequest request = SchemaCall(1);
  Burst burst(*stub_);
  for (int i = 0; i < 1024; ++i) burst.EncryptText(request);
  const auto counts = CountCodes(burst.Wait());
  EXPECT_EQ(counts, (std::map<grpc::StatusCode, int>{{grpc::StatusCode::OK,
                                                        1024}}));
}

TEST_F(CallQueueTest, CallPastTheQueueBoundIsRefusedWithItsText) {
  options_.grpc_extra = "    Workers: 1\n    MaxQueuedCalls: 2\n";
  Start();
  const pb::EncryptTextToPersistentRequest slow = SchemaCall(kSlowPatterns);
  Burst burst(*stub_);
  burst.EncryptText(slow);  // holds the one worker
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < 3; ++i) burst.KeyID();
  const std::vector<grpc::Status> statuses = burst.Wait();
  EXPECT_TRUE(statuses[0].ok()) << statuses[0].error_message();
  int refused = 0;
  for (size_t i = 1; i < statuses.size(); ++i) {
    if (statuses[i].ok()) continue;
    ++refused;
    EXPECT_EQ(statuses[i].error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(statuses[i].error_message(), "call queue is full (limit 2 calls)");
  }
  EXPECT_EQ(refused, 1);
}

TEST_F(CallQueueTest, CallThatWaitsPastItsDeadlineEndsWithoutRunning) {
  options_.grpc_extra = "    Workers: 1\n";
  Start();
  Burst burst(*stub_);
  burst.EncryptText(SchemaCall(kSlowPatterns));
  std::this_thread::sleep_for(300ms);
  burst.KeyID(300ms);
  const std::vector<grpc::Status> statuses = burst.Wait();
  EXPECT_TRUE(statuses[0].ok()) << statuses[0].error_message();
  EXPECT_EQ(statuses[1].error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);

  service_->Signal(SIGTERM);
  ASSERT_EQ(service_->Wait(), 0);
  // The late call ended while the slow one still ran: its line comes first.
  const std::vector<std::string> finished =
      LinesWith(service_->Stderr(), R"("msg":"finished call")");
  ASSERT_EQ(finished.size(), 2u) << service_->Stderr();
  EXPECT_NE(finished[0].find(R"("grpc.method":"GetEncryptionKeyID")"),
            std::string::npos)
      << finished[0];
  EXPECT_NE(finished[0].find(R"(desc = context deadline exceeded")"),
            std::string::npos)
      << finished[0];
}

TEST_F(CallQueueTest, DrainFinishesWaitingCalls) {
  options_.grpc_extra = "    Workers: 1\n";
  Start();
  Burst burst(*stub_);
  burst.EncryptText(SchemaCall(kSlowPatterns / 3));
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 3; ++i) burst.KeyID();
  std::this_thread::sleep_for(100ms);
  service_->Signal(SIGTERM);
  const auto counts = CountCodes(burst.Wait());
  EXPECT_EQ(counts,
            (std::map<grpc::StatusCode, int>{{grpc::StatusCode::OK, 4}}));
  EXPECT_EQ(service_->Wait(), 0);
}

TEST_F(CallQueueTest, IdleReflectionStreamsHoldNoThreadAndAreCapped) {
  Start();
  std::shared_ptr<grpc::Channel> channel = Connect(options_.grpc_port);
  const grpc::internal::RpcMethod method(
      "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
      grpc::internal::RpcMethod::BIDI_STREAMING);
  // list_services (field 7) with an empty text.
  const std::string list_services("\x3a\x00", 2);
  struct Open {
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>>
        stream;
  };
  constexpr int kStreams = 300;  // far more than the server's threads
  std::vector<std::unique_ptr<Open>> open;
  int answered = 0;
  std::vector<grpc::Status> refusals;
  for (int i = 0; i < kStreams; ++i) {
    auto s = std::make_unique<Open>();
    s->stream.reset(grpc::internal::ClientReaderWriterFactory<
                    grpc::ByteBuffer, grpc::ByteBuffer>::Create(channel.get(),
                                                                method,
                                                                &s->context));
    grpc::Slice slice(list_services);
    grpc::ByteBuffer request(&slice, 1);
    grpc::ByteBuffer response;
    if (s->stream->Write(request) && s->stream->Read(&response)) {
      ++answered;
    } else {
      refusals.push_back(s->stream->Finish());  // the stream has ended
    }
    open.push_back(std::move(s));
  }
  EXPECT_EQ(answered, 100);
  ASSERT_EQ(refusals.size(), size_t{kStreams - 100});
  EXPECT_EQ(refusals[0].error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(refusals[0].error_message(),
            "too many concurrent reflection streams (limit 100)");

  // With every stream still open, unary calls answer at once.
  Burst burst(*stub_);
  for (int i = 0; i < 20; ++i) burst.KeyID(5s);
  EXPECT_EQ(CountCodes(burst.Wait()),
            (std::map<grpc::StatusCode, int>{{grpc::StatusCode::OK, 20}}));

  for (int i = 0; i < 100; ++i) {
    open[i]->context.TryCancel();
    (void)open[i]->stream->Finish();
  }
}

TEST_F(CallQueueTest, IdleHealthWatchesHoldNoThreadAndAreCapped) {
  Start();
  std::shared_ptr<grpc::Channel> channel = Connect(options_.grpc_port);
  const grpc::internal::RpcMethod method(
      "/grpc.health.v1.Health/Watch",
      grpc::internal::RpcMethod::SERVER_STREAMING);
  const std::string whole_server;  // an empty HealthCheckRequest
  constexpr int kCap = 1000;
  constexpr int kWatches = kCap + 20;
  struct Open {
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> stream;
  };
  std::vector<std::unique_ptr<Open>> open;
  int answered = 0;
  std::vector<grpc::Status> refusals;
  for (int i = 0; i < kWatches; ++i) {
    auto s = std::make_unique<Open>();
    grpc::Slice slice(whole_server);
    grpc::ByteBuffer request(&slice, 1);
    s->stream.reset(grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(
        channel.get(), method, &s->context, request));
    grpc::ByteBuffer response;
    if (s->stream->Read(&response)) {
      ++answered;
    } else {
      refusals.push_back(s->stream->Finish());  // the stream has ended
    }
    open.push_back(std::move(s));
  }
  EXPECT_EQ(answered, kCap);
  ASSERT_EQ(refusals.size(), size_t{kWatches - kCap});
  EXPECT_EQ(refusals[0].error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(refusals[0].error_message(),
            "too many concurrent health watches (limit 1000)");

  // With every watch still open, unary calls answer at once.
  Burst burst(*stub_);
  for (int i = 0; i < 20; ++i) burst.KeyID(5s);
  EXPECT_EQ(CountCodes(burst.Wait()),
            (std::map<grpc::StatusCode, int>{{grpc::StatusCode::OK, 20}}));

  for (int i = 0; i < kCap; ++i) {
    open[i]->context.TryCancel();
    (void)open[i]->stream->Finish();
  }
}

}  // namespace
}  // namespace cryptoengine::testing
