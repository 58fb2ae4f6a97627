// The file operations as a caller sees them, over loopback, beside their
// floor (bench/file_floor.h: a bare gRPC server with the same transport
// settings whose handlers do the same cryptography inline). The built
// service binary (logging at "info", as configured by default) and the
// floor each run as a process of their own.
//
// Every paired case runs the floor and then the service in each iteration,
// so that each repetition compares adjacent runs on a shared, noisy machine;
// its counters give both throughputs, ratio = service / floor (the median
// over the repetitions is the figure to quote), and each server's CPU time
// per GB moved:
//
//   OneStream256MiB     one EncryptFileStreamToPersistent call, 256 MiB in
//                       64 KiB messages, 64 KiB chunks
//   Concurrent8x32MiB   8 such calls of 32 MiB at once on one channel
//   Unary64KiB/1MiB     EncryptFileToPersistent, 8 calls in flight
//
// Argument "pinned": 1 runs both servers on CPU 0 and this load generator on
// CPU 1; 0 lets everything use both CPUs. Unpaired cases measure the service
// alone: ReEncryptFileStreamToSession of a 64 MiB stored stream, and 100
// streams of 10 MiB at once (past the stream cap some are refused; the
// counter says how many).
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/file_floor.h"
#include "bench/server_process.h"
#include "crypto/p256.h"

namespace {

namespace pb = qm_crypto_engine;
namespace ce = cryptoengine;
using ce::bench::ServerProcess;
using Stub = pb::CryptoEngineService::Stub;
using Clock = std::chrono::steady_clock;

constexpr size_t kPiece = 65536;

std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 7);
  return s;
}

struct Servers {
  Servers()
      : service(ServerProcess::Service("info")),
        floor(ServerProcess::Self(ce::bench::kServeFileFloor)) {}

  std::unique_ptr<ServerProcess> service;
  std::unique_ptr<ServerProcess> floor;
};

Servers& TheServers() {
  static Servers* servers = new Servers();
  return *servers;
}

// Places the servers and this process as the "pinned" argument says.
void Place(const benchmark::State& state) {
  Servers& s = TheServers();
  const bool pinned = state.range(0) != 0;
  for (const auto& server : {s.service.get(), s.floor.get()}) {
    if (pinned) {
      ce::bench::PinProcess(server->pid(), {0});
    } else {
      ce::bench::PinProcess(server->pid(), {0, 1});
    }
  }
  if (pinned) {
    ce::bench::PinProcess(0, {1});
  } else {
    ce::bench::PinProcess(0, {0, 1});
  }
}

// Runs `run(stub)` on the floor and then on the service in each iteration;
// `bytes` and `calls` are what one run moves and makes.
template <typename Run>
void Paired(benchmark::State& state, int64_t bytes, int64_t calls, Run run) {
  Place(state);
  Servers& s = TheServers();
  double floor_s = 0;
  double service_s = 0;
  double floor_cpu = 0;
  double service_cpu = 0;
  for (auto _ : state) {
    const double floor_cpu0 = s.floor->CpuSeconds();
    const auto t0 = Clock::now();
    const bool floor_ok = run(s.floor->stub());
    const auto t1 = Clock::now();
    const double service_cpu0 = s.service->CpuSeconds();
    const bool service_ok = run(s.service->stub());
    const auto t2 = Clock::now();
    if (!floor_ok || !service_ok) {
      state.SkipWithError(floor_ok ? "service call failed"
                                   : "floor call failed");
      return;
    }
    floor_cpu += s.floor->CpuSeconds() - floor_cpu0;
    service_cpu += s.service->CpuSeconds() - service_cpu0;
    floor_s += std::chrono::duration<double>(t1 - t0).count();
    service_s += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["floor_MB/s"] = n * bytes / floor_s / 1e6;
  state.counters["service_MB/s"] = n * bytes / service_s / 1e6;
  if (calls > 1) {
    state.counters["floor_calls/s"] = n * calls / floor_s;
    state.counters["service_calls/s"] = n * calls / service_s;
  }
  state.counters["ratio"] = floor_s / service_s;
  // Server CPU time per GB moved: steadier than throughput on a busy
  // machine, and it shows what a second core is used for.
  state.counters["floor_cpu_s/GB"] = floor_cpu / (n * bytes / 1e9);
  state.counters["service_cpu_s/GB"] = service_cpu / (n * bytes / 1e9);
}

// One bidirectional call: `header`, then `size` bytes of data in 64 KiB
// messages (or the bytes of `data`), then a footer, while the responses are
// read on this thread. Appends the response data to `*output` when given.
// True when the call ended OK.
template <typename Request, typename Response, typename Open>
bool Stream(Open open, const Request& header, int64_t size,
            const std::string* data = nullptr, std::string* output = nullptr) {
  static const std::string* piece = new std::string(Pattern(kPiece));
  grpc::ClientContext ctx;
  auto stream = open(&ctx);
  std::thread sender([&] {
    if (!stream->Write(header)) return;
    Request message;
    message.set_data(*piece);
    const int64_t total = data ? std::ssize(*data) : size;
    for (int64_t at = 0; at < total; at += kPiece) {
      const int64_t n = std::min<int64_t>(kPiece, total - at);
      if (data) {
        message.set_data(data->data() + at, n);
      } else if (n < std::ssize(*piece)) {
        message.set_data(piece->data(), n);
      }
      if (!stream->Write(message)) return;
    }
    message.mutable_footer();
    stream->Write(message);
    stream->WritesDone();
  });
  Response response;
  while (stream->Read(&response)) {
    if (output && response.has_data()) output->append(response.data());
    benchmark::DoNotOptimize(response);
  }
  sender.join();
  return stream->Finish().ok();
}

bool EncryptToPersistent(Stub& stub, int64_t size,
                         std::string* output = nullptr) {
  pb::EncryptFileStreamToPersistentRequest header;
  header.mutable_header()->set_total_size(size);
  header.mutable_header()->set_chunk_size(kPiece);
  return Stream<pb::EncryptFileStreamToPersistentRequest,
                pb::EncryptFileStreamToPersistentResponse>(
      [&](grpc::ClientContext* c) {
        return stub.EncryptFileStreamToPersistent(c);
      },
      header, size, nullptr, output);
}

// `streams` calls of `size` bytes at once; how many failed.
int Concurrent(Stub& stub, int streams, int64_t size) {
  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < streams; ++i) {
    clients.emplace_back([&] {
      if (!EncryptToPersistent(stub, size)) ++failed;
    });
  }
  for (auto& c : clients) c.join();
  return failed;
}

void BM_OneStream256MiB(benchmark::State& state) {
  constexpr int64_t kSize = int64_t{256} << 20;
  Paired(state, kSize, 1,
         [](Stub& stub) { return EncryptToPersistent(stub, kSize); });
}

void BM_Concurrent8x32MiB(benchmark::State& state) {
  constexpr int kStreams = 8;
  constexpr int64_t kSize = int64_t{32} << 20;
  Paired(state, kStreams * kSize, kStreams,
         [](Stub& stub) { return Concurrent(stub, kStreams, kSize) == 0; });
}

pb::EncryptFileToPersistentRequest FileRequest(size_t size) {
  pb::EncryptFileToPersistentRequest request;
  request.set_data(Pattern(size));
  return request;
}

// `calls` EncryptFileToPersistent calls of `request`, 8 in flight; true
// when all ended OK.
bool Unary(Stub& stub, const pb::EncryptFileToPersistentRequest& request,
           int calls) {
  constexpr int kInFlight = 8;
  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kInFlight; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < calls / kInFlight; ++i) {
        grpc::ClientContext ctx;
        pb::EncryptFileToPersistentResponse response;
        if (!stub.EncryptFileToPersistent(&ctx, request, &response).ok()) {
          ++failed;
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  return failed == 0;
}

void BM_Unary64KiB(benchmark::State& state) {
  constexpr int kCalls = 8 * 64;
  const auto request = FileRequest(64 << 10);
  Paired(state, kCalls * (int64_t{64} << 10), kCalls,
         [&](Stub& stub) { return Unary(stub, request, kCalls); });
}

void BM_Unary1MiB(benchmark::State& state) {
  constexpr int kCalls = 8 * 8;
  const auto request = FileRequest(1 << 20);
  Paired(state, kCalls * (int64_t{1} << 20), kCalls,
         [&](Stub& stub) { return Unary(stub, request, kCalls); });
}

void PairedCase(benchmark::internal::Benchmark* b) {
  b->ArgName("pinned")
      ->Arg(1)
      ->Arg(0)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Repetitions(6)
      ->ReportAggregatesOnly(true);
}
BENCHMARK(BM_OneStream256MiB)->Apply(PairedCase);
BENCHMARK(BM_Concurrent8x32MiB)->Apply(PairedCase);
BENCHMARK(BM_Unary64KiB)->Apply(PairedCase);
BENCHMARK(BM_Unary1MiB)->Apply(PairedCase);

// A session of the service's, for the to-session stream.
pb::Session NewSession(Stub& stub) {
  auto client = *ce::crypto::P256PrivateKey::Generate();
  auto public_key = *client.PublicKey();
  pb::CreateSessionRequest request;
  request.set_user_id("bench");
  request.set_client_public_key(
      std::string(public_key.begin(), public_key.end()));
  pb::CreateSessionResponse response;
  grpc::ClientContext ctx;
  if (!stub.CreateSession(&ctx, request, &response).ok()) std::abort();
  return response.session();
}

void BM_ReEncryptFileStreamToSession(benchmark::State& state) {
  constexpr int64_t kSize = int64_t{64} << 20;
  Place(state);
  Stub& stub = TheServers().service->stub();
  std::string stored;
  if (!EncryptToPersistent(stub, kSize, &stored)) {
    state.SkipWithError("sealing failed");
    return;
  }
  pb::FileStreamToSessionRequest header;
  *header.mutable_header()->mutable_session() = NewSession(stub);
  header.mutable_header()->set_total_size(kSize);
  header.mutable_header()->set_chunk_size(kPiece);
  header.mutable_header()->set_encryption_format("v2");
  for (auto _ : state) {
    if (!Stream<pb::FileStreamToSessionRequest,
                pb::FileStreamToSessionResponse>(
            [&](grpc::ClientContext* c) {
              return stub.ReEncryptFileStreamToSession(c);
            },
            header, 0, &stored)) {
      state.SkipWithError("call failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_ReEncryptFileStreamToSession)
    ->ArgName("pinned")
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Concurrent100x10MiB(benchmark::State& state) {
  constexpr int kStreams = 100;
  constexpr int64_t kSize = 10 << 20;
  Place(state);
  Stub& stub = TheServers().service->stub();
  int64_t failures = 0;
  for (auto _ : state) failures += Concurrent(stub, kStreams, kSize);
  state.counters["failed_calls"] = static_cast<double>(failures);
  state.SetBytesProcessed(state.iterations() * kStreams * kSize);
}
BENCHMARK(BM_Concurrent100x10MiB)
    ->ArgName("pinned")
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  const std::string_view flag = ce::bench::kServeFileFloor;
  if (argc == 2 && std::strncmp(argv[1], flag.data(), flag.size()) == 0 &&
      argv[1][flag.size()] == '=') {
    return ce::bench::ServeFileFloor(std::atoi(argv[1] + flag.size() + 1));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
