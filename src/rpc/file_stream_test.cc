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

// Serves EncryptFileStreamToPersistent with a bridge whose call time is
// short, and counts the calls that have ended.
class ShortCallService final : public pb::CryptoEngineService::Service {
 public:
  grpc::Status EncryptFileStreamToPersistent(
      grpc::ServerContext* context,
      grpc::ServerReaderWriter<pb::EncryptFileStreamToPersistentResponse,
                               pb::EncryptFileStreamToPersistentRequest>*
          stream) override {
    grpc::Status status =
        calls_.Stream(context, "EncryptFileStreamToPersistent",
                      [&](const CallContext&, StreamEvents& events) {
                        FileStream bridge(context, stream, events, 300ms);
                        pb::EncryptFileStreamToPersistentRequest first;
                        return bridge.ReceiveHeader(&first);
                      });
    ++ended_;
    return status;
  }

  int ended() const { return ended_; }

 private:
  observability::MetricsRegistry registry_;
  ServerMetrics metrics_{
      registry_,
      *pb::CreateSessionRequest::descriptor()->file()->FindServiceByName(
          "CryptoEngineService")};
  ConcurrencyLimit streams_{8};
  CallRunner calls_{observability::NewNopLogger(), metrics_, 1s, streams_};
  std::atomic<int> ended_ = 0;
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
  pb::EncryptFileStreamToPersistentResponse r;
  EXPECT_FALSE(stream->Read(&r));
  const grpc::Status status = stream->Finish();
  EXPECT_NE(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED)
      << "the server kept the call open until the client gave up";
  server->Shutdown();
  EXPECT_EQ(service.ended(), 1);
}

}  // namespace
}  // namespace cryptoengine::rpc
