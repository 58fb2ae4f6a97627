/*
 * Runs a HealthService behind a real gRPC server on loopback and checks it through a client stub.
 * The fixture builds server, channel and stub afresh for each test. Tests change state by calling
 * SetServing directly on the service object and observe the result over RPC, once through unary
 * Check and once through a Watch stream. Every call carries a deadline, so a missing answer fails
 * the test instead of hanging it.
 */
#include "rpc/health_service.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace cryptoengine::rpc {
namespace {

using namespace std::chrono_literals;
using Response = health::HealthCheckResponse;

class HealthServiceTest : public ::testing::Test {
 protected:
  HealthServiceTest() {
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port. BuildAndStart writes the chosen number into `port`,
    // so the channel can only be created after it.
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(),
                             &port);
    builder.RegisterService(&health_);
    server_ = builder.BuildAndStart();
    stub_ = health::Health::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                            grpc::InsecureChannelCredentials()));
  }
  ~HealthServiceTest() override { server_->Shutdown(); }

  grpc::Status Check(const std::string& service, Response* response) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    health::HealthCheckRequest request;
    request.set_service(service);
    return stub_->Check(&ctx, request, response);
  }

  // The 1 is the cap on concurrent watches. Declared before server_, the service is destroyed
  // after it, which matters because RegisterService keeps only a pointer.
  HealthService health_{1};
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<health::Health::Stub> stub_;
};

TEST_F(HealthServiceTest, CheckAnswersTheStatusSet) {
  Response r;
  const grpc::Status unknown = Check("svc", &r);
  EXPECT_EQ(unknown.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(unknown.error_message(), "service name unknown");
  health_.SetServing("svc", true);
  ASSERT_TRUE(Check("svc", &r).ok());
  EXPECT_EQ(r.status(), Response::SERVING);
  health_.SetServing("svc", false);
  ASSERT_TRUE(Check("svc", &r).ok());
  EXPECT_EQ(r.status(), Response::NOT_SERVING);
}

TEST_F(HealthServiceTest, WatchFollowsChangesAndIsCapped) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  health::HealthCheckRequest request;
  request.set_service("svc");
  auto watch = stub_->Watch(&ctx, request);
  Response r;
  // The first Read returns the current state: a name never set gives SERVICE_UNKNOWN here, where
  // Check answers NOT_FOUND. It also proves that this watch holds the only place before the second
  // one is opened.
  ASSERT_TRUE(watch->Read(&r));
  EXPECT_EQ(r.status(), Response::SERVICE_UNKNOWN);

  // One watch more than the cap ends at once.
  grpc::ClientContext over_ctx;
  over_ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  auto over = stub_->Watch(&over_ctx, request);
  EXPECT_FALSE(over->Read(&r));
  const grpc::Status refused = over->Finish();
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(refused.error_message(),
            "too many concurrent health watches (limit 1)");

  health_.SetServing("other", true);  // not the watched service
  health_.SetServing("svc", true);
  ASSERT_TRUE(watch->Read(&r));
  EXPECT_EQ(r.status(), Response::SERVING);
  // Set only after SERVING has been read, so the two changes cannot merge into one message.
  health_.SetServing("svc", false);
  ASSERT_TRUE(watch->Read(&r));
  EXPECT_EQ(r.status(), Response::NOT_SERVING);

  // Its place comes back once the watch ends.
  ctx.TryCancel();
  while (watch->Read(&r)) {
  }
  EXPECT_EQ(watch->Finish().error_code(), grpc::StatusCode::CANCELLED);
  bool answered = false;
  // The server may release the place slightly after the client sees CANCELLED, so this retries up
  // to 100 times with 10 ms pauses, about one second of sleep. A ClientContext serves one call
  // only, hence a new one per try.
  for (int i = 0; i < 100 && !answered; ++i) {
    grpc::ClientContext again_ctx;
    again_ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    auto again = stub_->Watch(&again_ctx, request);
    answered = again->Read(&r);
    again_ctx.TryCancel();
    (void)again->Finish();
    if (!answered) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace cryptoengine::rpc
