// The file streams over gRPC on loopback, 64 KiB chunks and 64 KiB request
// messages, beside their transport floor: a bare bidirectional echo of the
// same messages in the same binary (the server reads each message and sends
// it back). The client sends on one thread and reads on another, as the
// protocol requires. Concurrent100x10MiB runs 100 streams of 10 MiB at once
// and counts the calls that failed.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "crypto/p256.h"
#include "crypto/scrambler.h"
#include "observability/logger.h"
#include "observability/metrics.h"
#include "rpc/grpc_server.h"
#include "service/service.h"
#include "service/text_stemmer.h"

namespace {

namespace pb = qm_crypto_engine;
namespace ce = cryptoengine;

constexpr size_t kPiece = 65536;
constexpr int64_t kFileSize = 64 << 20;

const std::string& Piece() {
  static const std::string* piece = [] {
    auto* s = new std::string(kPiece, '\0');
    for (size_t i = 0; i < s->size(); ++i) (*s)[i] = static_cast<char>(i * 7);
    return s;
  }();
  return *piece;
}

// Sends every request message back as it came.
class EchoService final : public pb::CryptoEngineService::Service {
  grpc::Status EncryptFileStreamToPersistent(
      grpc::ServerContext*,
      grpc::ServerReaderWriter<pb::EncryptFileStreamToPersistentResponse,
                               pb::EncryptFileStreamToPersistentRequest>*
          stream) override {
    pb::EncryptFileStreamToPersistentRequest in;
    pb::EncryptFileStreamToPersistentResponse out;
    while (stream->Read(&in)) {
      if (in.has_data()) {
        out.set_data(in.data());
      } else {
        out.mutable_footer();
      }
      if (!stream->Write(out)) break;
    }
    return grpc::Status::OK;
  }
};

// The service under test and the echo, each on its own loopback port.
struct Servers {
  Servers() {
    const std::string secret =
        ce::EncodeBase64(std::string(32, 'k'), ce::Base64Alphabet::kUrlSafe);
    service = std::move(*ce::service::Service::New(
        ce::observability::NewNopLogger(), secret,
        *ce::service::NewTextStemmer(), ""));
    storage = std::move(*ce::crypto::Scrambler::NewFromString(secret));
    ce::config::GRPCListenConfig listen;
    listen.Host = "127.0.0.1";
    listen.MaxReceiveMessageSize = "16MB";
    server = std::move(*ce::rpc::GrpcServer::Start(
        listen, ce::observability::NewNopLogger(), metrics, *service));
    stub = pb::CryptoEngineService::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(server->port()),
                            grpc::InsecureChannelCredentials()));

    grpc::ServerBuilder builder;
    int echo_port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(),
                             &echo_port);
    builder.SetMaxReceiveMessageSize(16 << 20);
    builder.RegisterService(&echo_service);
    echo = builder.BuildAndStart();
    echo_stub = pb::CryptoEngineService::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(echo_port),
                            grpc::InsecureChannelCredentials()));

    auto client = *ce::crypto::P256PrivateKey::Generate();
    auto public_key = *client.PublicKey();
    auto created = service->CreateSession(
        ce::CallContext(),
        {"bench", std::string(public_key.begin(), public_key.end())});
    const ce::service::Session& s = created->Session;
    session.set_id(s.ID);
    session.set_user_id(s.UserID);
    session.set_public_key_encrypted(s.PublicKeyEncrypted);
    session.set_shared_key_encrypted(s.SharedKeyEncrypted);
    session.set_signature(s.Signature);
  }

  ce::observability::MetricsRegistry metrics;
  std::unique_ptr<ce::service::Service> service;
  std::unique_ptr<ce::crypto::Scrambler> storage;
  std::unique_ptr<ce::rpc::GrpcServer> server;
  std::unique_ptr<pb::CryptoEngineService::Stub> stub;
  EchoService echo_service;
  std::unique_ptr<grpc::Server> echo;
  std::unique_ptr<pb::CryptoEngineService::Stub> echo_stub;
  pb::Session session;
};

Servers& TheServers() {
  static Servers* servers = new Servers();
  return *servers;
}

// Runs one call: `header`, then `data` (or `size` bytes of the pattern) in
// 64 KiB messages, then a footer, while the responses are read. True when
// the call ended OK.
template <typename Request, typename Response, typename Open>
bool Stream(Open open, const Request& header, int64_t size,
            const std::string* data = nullptr) {
  grpc::ClientContext ctx;
  auto stream = open(&ctx);
  std::thread sender([&] {
    if (!stream->Write(header)) return;
    Request message;
    const int64_t total = data ? std::ssize(*data) : size;
    for (int64_t at = 0; at < total; at += kPiece) {
      if (data) {
        message.set_data(data->data() + at,
                         std::min<int64_t>(kPiece, total - at));
      } else {
        message.set_data(Piece());
      }
      if (!stream->Write(message)) return;
    }
    message.mutable_footer();
    stream->Write(message);
    stream->WritesDone();
  });
  Response response;
  while (stream->Read(&response)) benchmark::DoNotOptimize(response);
  sender.join();
  return stream->Finish().ok();
}

pb::EncryptFileStreamToPersistentRequest PersistentHeader(int64_t size) {
  pb::EncryptFileStreamToPersistentRequest header;
  header.mutable_header()->set_total_size(size);
  header.mutable_header()->set_chunk_size(kPiece);
  return header;
}

bool EncryptToPersistent(pb::CryptoEngineService::Stub& stub, int64_t size) {
  return Stream<pb::EncryptFileStreamToPersistentRequest,
                pb::EncryptFileStreamToPersistentResponse>(
      [&](grpc::ClientContext* c) {
        return stub.EncryptFileStreamToPersistent(c);
      },
      PersistentHeader(size), size);
}

void BM_EchoFloor(benchmark::State& state) {
  Servers& s = TheServers();
  for (auto _ : state) {
    if (!EncryptToPersistent(*s.echo_stub, kFileSize)) {
      state.SkipWithError("echo failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}
BENCHMARK(BM_EchoFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EncryptFileStreamToPersistent(benchmark::State& state) {
  Servers& s = TheServers();
  for (auto _ : state) {
    if (!EncryptToPersistent(*s.stub, kFileSize)) {
      state.SkipWithError("call failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}
BENCHMARK(BM_EncryptFileStreamToPersistent)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ReEncryptFileStreamToSession(benchmark::State& state) {
  Servers& s = TheServers();
  std::string plain;
  plain.reserve(kFileSize);
  while (std::ssize(plain) < kFileSize) plain += Piece();
  ce::MemorySource source(plain);
  ce::StringSink sink;
  if (!s.storage->EncryptStreamWithChunkSize(source, sink, kFileSize, kPiece)) {
    state.SkipWithError("sealing failed");
    return;
  }
  const std::string stored = sink.data();
  pb::FileStreamToSessionRequest header;
  *header.mutable_header()->mutable_session() = s.session;
  header.mutable_header()->set_total_size(kFileSize);
  header.mutable_header()->set_chunk_size(kPiece);
  header.mutable_header()->set_encryption_format("v2");
  for (auto _ : state) {
    if (!Stream<pb::FileStreamToSessionRequest,
                pb::FileStreamToSessionResponse>(
            [&](grpc::ClientContext* c) {
              return s.stub->ReEncryptFileStreamToSession(c);
            },
            header, 0, &stored)) {
      state.SkipWithError("call failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}
BENCHMARK(BM_ReEncryptFileStreamToSession)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Concurrent100x10MiB(benchmark::State& state) {
  Servers& s = TheServers();
  constexpr int kStreams = 100;
  constexpr int64_t kSize = 10 << 20;
  int64_t failures = 0;
  for (auto _ : state) {
    std::atomic<int> failed{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kStreams; ++i) {
      clients.emplace_back([&] {
        if (!EncryptToPersistent(*s.stub, kSize)) ++failed;
      });
    }
    for (auto& c : clients) c.join();
    failures += failed;
  }
  state.counters["failed_calls"] = static_cast<double>(failures);
  state.SetBytesProcessed(state.iterations() * kStreams * kSize);
}
BENCHMARK(BM_Concurrent100x10MiB)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace
