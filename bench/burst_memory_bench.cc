// The service's resident memory around a burst of file streams: starts the
// built binary as a child process, runs 8 concurrent 32 MiB
// EncryptFileStreamToPersistent calls over loopback (64 KiB messages), and
// reads the child's VmRSS and VmHWM from /proc. Counters, in MiB: idle
// (after start-up), peak (VmHWM at the end of the burst) and settled (10 s
// after the last stream ended). Each run starts a fresh process.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/server_process.h"

namespace {

namespace pb = qm_crypto_engine;

constexpr int kStreams = 8;
constexpr int64_t kStreamSize = 32 << 20;
constexpr size_t kPiece = 65536;
constexpr auto kSettle = std::chrono::seconds(10);

// One EncryptFileStreamToPersistent call of `size` bytes; true when it ended
// OK. The client sends on one thread and reads on another.
bool EncryptToPersistent(pb::CryptoEngineService::Stub& stub, int64_t size) {
  static const std::string piece(kPiece, 'p');
  grpc::ClientContext ctx;
  auto stream = stub.EncryptFileStreamToPersistent(&ctx);
  std::thread sender([&] {
    pb::EncryptFileStreamToPersistentRequest message;
    message.mutable_header()->set_total_size(size);
    message.mutable_header()->set_chunk_size(kPiece);
    if (!stream->Write(message)) return;
    for (int64_t at = 0; at < size; at += kPiece) {
      message.set_data(piece);
      if (!stream->Write(message)) return;
    }
    message.mutable_footer();
    stream->Write(message);
    stream->WritesDone();
  });
  pb::EncryptFileStreamToPersistentResponse response;
  while (stream->Read(&response)) benchmark::DoNotOptimize(response);
  sender.join();
  return stream->Finish().ok();
}

void BM_Burst8x32MiB(benchmark::State& state) {
  for (auto _ : state) {
    auto service = cryptoengine::bench::ServerProcess::Service("warn");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double idle = service->StatusMiB("VmRSS");
    std::atomic<int> failed{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kStreams; ++i) {
      clients.emplace_back([&] {
        if (!EncryptToPersistent(service->stub(), kStreamSize)) ++failed;
      });
    }
    for (auto& c : clients) c.join();
    const double peak = service->StatusMiB("VmHWM");
    const double ended = service->StatusMiB("VmRSS");
    std::this_thread::sleep_for(kSettle);
    state.counters["idle_MiB"] = idle;
    state.counters["peak_MiB"] = peak;
    state.counters["at_end_MiB"] = ended;
    state.counters["settled_MiB"] = service->StatusMiB("VmRSS");
    state.counters["failed_calls"] = failed.load();
  }
}
BENCHMARK(BM_Burst8x32MiB)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
