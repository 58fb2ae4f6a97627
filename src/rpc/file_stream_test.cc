#include "rpc/file_stream.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>

#include "observability/logger.h"
#include "observability/metrics.h"
#include "proto/grpc/crypto_engine_service.grpc.pb.h"

namespace cryptoengine::rpc {
namespace {

namespace pb = ::qm_crypto_engine;
using namespace std::chrono_literals;
using Request = pb::EncryptFileStreamToPersistentRequest;
using Response = pb::EncryptFileStreamToPersistentResponse;

// Serves EncryptFileStreamToPersistent with a short call time and a starter
// that only counts the headers it sees.
class ShortCallService final
    : public pb::CryptoEngineService::WithCallbackMethod_EncryptFileStreamToPersistent<
          pb::CryptoEngineService::Service> {
 public:
  grpc::ServerBidiReactor<Request, Response>* EncryptFileStreamToPersistent(
      grpc::CallbackServerContext* context) override {
    return ServeFileStream<Request, Response>(
        calls_, queue_, context,
        [this](const Request&, const CallContext&)
            -> std::expected<StartedStream, grpc::Status> {
          ++started_;
          return std::unexpected(grpc::Status(grpc::StatusCode::ABORTED, "x"));
        },
        300ms);
  }

  int started() const { return started_; }

 private:
  observability::MetricsRegistry registry_;
  ServerMetrics metrics_{
      registry_,
      *pb::CreateSessionRequest::descriptor()->file()->FindServiceByName(
          "CryptoEngineService")};
  ConcurrencyLimit streams_{8};
  CallRunner calls_{observability::NewNopLogger(), metrics_, 1s, streams_};
  CallQueue queue_{{.workers = 1, .max_calls = 8, .max_bytes = 1 << 20}};
  std::atomic<int> started_ = 0;
};

TEST(FileStreamTest, ClientThatSendsNothingIsCutOffAtTheDeadline) {
  ShortCallService service;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(),
                           &port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  auto stub = pb::CryptoEngineService::NewStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));

  // The client opens the stream and sends nothing, not even the end of its
  // sending. Its own deadline, far beyond the call's, only keeps the test
  // from waiting for ever when the server does not end the call.
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 20s);
  auto stream = stub->EncryptFileStreamToPersistent(&ctx);
  Response r;
  EXPECT_FALSE(stream->Read(&r));
  const grpc::Status status = stream->Finish();
  EXPECT_NE(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED)
      << "the server kept the call open until the client gave up";
  EXPECT_EQ(service.started(), 0);
  server->Shutdown();
}

}  // namespace
}  // namespace cryptoengine::rpc
