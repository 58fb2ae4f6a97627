// Unary calls over loopback, 32 in flight, beside their transport floor: a
// bare echo of the same request bytes on a server with the same transport
// settings (ApplyServerSettings), in the same binary. Each iteration sends
// 32 x 64 calls from 32 client threads over one channel; the counters give
// calls/s and the p50/p99 latency of single calls in microseconds.
//
// The service runs with the production logger (JSON lines, here discarded
// instead of written to standard error) at level "info", where every call
// writes its "finished call" line, and at level "warn", where that line is
// filtered out.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "observability/logger.h"
#include "observability/metrics.h"
#include "rpc/grpc_server.h"
#include "service/service.h"
#include "service/text_stemmer.h"

namespace {

namespace pb = qm_crypto_engine;
namespace ce = cryptoengine;

constexpr int kInFlight = 32;
constexpr int kCallsPerClient = 64;
constexpr uint32_t kFileStreams = 64;

// A 1 KiB chat message; three of its values are selected for sealing.
std::string Payload() {
  return R"({"id":"5f0c9a1e-2b7d-4c3e-9a8f-1d2e3f4a5b6c","type":"message",)"
         R"("author":{"id":"u-1842","name":"Анна Каренина","role":"member"},)"
         R"("created_at":"2026-12-16T08:20:00Z","edited":false,"reply_to":null,)"
         R"("text":")" +
         std::string(560, 'x') +
         R"(","attachments":[{"id":"a-1","name":"quarterly report.pdf","size":48213}],)"
         R"("reactions":[{"emoji":"👍","count":3},{"emoji":"🎉","count":1}],)"
         R"("mentions":["u-1","u-2"],"flags":{"pinned":false,"important":true}})";
}

const pb::EncryptTextToPersistentRequest& TextRequest() {
  static const auto* request = [] {
    auto* r = new pb::EncryptTextToPersistentRequest;
    r->set_data(Payload());
    for (const char* path : {"text", "author.name", "attachments.#.name"}) {
      r->add_sensitive_data_json_paths(path);
    }
    return r;
  }();
  return *request;
}

// Answers each call with what a caller of the service would get: the
// request's data back, and a key ID of the real length.
class EchoService final : public pb::CryptoEngineService::Service {
  grpc::Status EncryptTextToPersistent(
      grpc::ServerContext*, const pb::EncryptTextToPersistentRequest* request,
      pb::EncryptTextToPersistentResponse* response) override {
    response->set_data(request->data());
    response->set_encryption_key_id(std::string(28, 'k'));
    return grpc::Status::OK;
  }
  grpc::Status GetEncryptionKeyID(
      grpc::ServerContext*, const google::protobuf::Empty*,
      pb::GetEncryptionKeyIDResponse* response) override {
    response->set_encryption_key_id(std::string(28, 'k'));
    return grpc::Status::OK;
  }
};

ce::config::GRPCListenConfig Listen() {
  ce::config::GRPCListenConfig listen;
  listen.Host = "127.0.0.1";
  listen.MaxReceiveMessageSize = "16MB";
  listen.MaxConcurrentFileStreams = kFileStreams;
  return listen;
}

std::unique_ptr<pb::CryptoEngineService::Stub> StubFor(int port) {
  return pb::CryptoEngineService::NewStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
}

// The service behind a logger at `level`, on its own port.
struct ServiceUnderTest {
  explicit ServiceUnderTest(const std::string& level, ce::service::Service& s) {
    ce::observability::LoggerConfig config;
    config.level = level;
    config.encoding = "json";
    auto logger = *ce::observability::NewLoggerWithOutput(
        config, [](std::string_view line) { benchmark::DoNotOptimize(line); });
    server =
        std::move(*ce::rpc::GrpcServer::Start(Listen(), logger, metrics, s));
    stub = StubFor(server->port());
  }
  ce::observability::MetricsRegistry metrics;
  std::unique_ptr<ce::rpc::GrpcServer> server;
  std::unique_ptr<pb::CryptoEngineService::Stub> stub;
};

struct Servers {
  Servers() {
    const std::string secret =
        ce::EncodeBase64(std::string(32, 'k'), ce::Base64Alphabet::kUrlSafe);
    service = std::move(
        *ce::service::Service::New(ce::observability::NewNopLogger(), secret,
                                   *ce::service::NewTextStemmer(), ""));
    at_info = std::make_unique<ServiceUnderTest>("info", *service);
    at_warn = std::make_unique<ServiceUnderTest>("warn", *service);

    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(),
                             &port);
    ce::rpc::ApplyServerSettings(builder, Listen(), 16'000'000, kFileStreams);
    builder.RegisterService(&echo_service);
    echo = builder.BuildAndStart();
    echo_stub = StubFor(port);
  }

  std::unique_ptr<ce::service::Service> service;
  std::unique_ptr<ServiceUnderTest> at_info;
  std::unique_ptr<ServiceUnderTest> at_warn;
  EchoService echo_service;
  std::unique_ptr<grpc::Server> echo;
  std::unique_ptr<pb::CryptoEngineService::Stub> echo_stub;
};

Servers& TheServers() {
  static Servers* servers = new Servers();
  return *servers;
}

// The stub of benchmark argument 0: the echo, the service at "info", the
// service at "warn".
pb::CryptoEngineService::Stub& Target(const benchmark::State& state) {
  Servers& s = TheServers();
  switch (state.range(0)) {
    case 0:
      return *s.echo_stub;
    case 1:
      return *s.at_info->stub;
    default:
      return *s.at_warn->stub;
  }
}

// Runs `call(stub)` (returning its grpc::Status) kCallsPerClient times on
// each of kInFlight threads per iteration and reports calls/s and latency.
template <typename Call>
void RunLoad(benchmark::State& state, Call call) {
  pb::CryptoEngineService::Stub& stub = Target(state);
  std::vector<double> latencies_us;
  int64_t failures = 0;
  for (auto _ : state) {
    std::vector<std::vector<double>> per_client(kInFlight);
    std::vector<int64_t> failed(kInFlight, 0);
    std::vector<std::thread> clients;
    for (int c = 0; c < kInFlight; ++c) {
      clients.emplace_back([&, c] {
        per_client[c].reserve(kCallsPerClient);
        for (int i = 0; i < kCallsPerClient; ++i) {
          const auto start = std::chrono::steady_clock::now();
          if (!call(stub).ok()) ++failed[c];
          per_client[c].push_back(std::chrono::duration<double, std::micro>(
                                      std::chrono::steady_clock::now() - start)
                                      .count());
        }
      });
    }
    for (auto& c : clients) c.join();
    for (int c = 0; c < kInFlight; ++c) {
      latencies_us.insert(latencies_us.end(), per_client[c].begin(),
                          per_client[c].end());
      failures += failed[c];
    }
  }
  std::sort(latencies_us.begin(), latencies_us.end());
  const auto at = [&](double q) {
    return latencies_us.empty() ? 0.0
                                : latencies_us[static_cast<size_t>(
                                      q * (latencies_us.size() - 1))];
  };
  state.counters["calls/s"] = benchmark::Counter(
      static_cast<double>(latencies_us.size()), benchmark::Counter::kIsRate);
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["failed_calls"] = static_cast<double>(failures);
}

void BM_EncryptTextToPersistent(benchmark::State& state) {
  RunLoad(state, [](pb::CryptoEngineService::Stub& stub) {
    grpc::ClientContext ctx;
    pb::EncryptTextToPersistentResponse response;
    return stub.EncryptTextToPersistent(&ctx, TextRequest(), &response);
  });
}

void BM_GetEncryptionKeyID(benchmark::State& state) {
  RunLoad(state, [](pb::CryptoEngineService::Stub& stub) {
    grpc::ClientContext ctx;
    pb::GetEncryptionKeyIDResponse response;
    return stub.GetEncryptionKeyID(&ctx, google::protobuf::Empty(), &response);
  });
}

// Argument: 0 the echo floor, 1 the service logging at "info", 2 at "warn".
BENCHMARK(BM_EncryptTextToPersistent)
    ->ArgName("target")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1);
BENCHMARK(BM_GetEncryptionKeyID)
    ->ArgName("target")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1);

}  // namespace
