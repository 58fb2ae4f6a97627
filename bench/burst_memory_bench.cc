// The service's resident memory around a burst of file streams: starts the
// built binary as a child process, runs 8 concurrent 32 MiB
// EncryptFileStreamToPersistent calls over loopback (64 KiB messages), and
// reads the child's VmRSS and VmHWM from /proc. Counters, in MiB: idle
// (after start-up), peak (VmHWM at the end of the burst) and settled (10 s
// after the last stream ended). Each run starts a fresh process.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proto/grpc/crypto_engine_service.grpc.pb.h"

extern char** environ;

namespace {

namespace pb = qm_crypto_engine;

constexpr int kStreams = 8;
constexpr int64_t kStreamSize = 32 << 20;
constexpr size_t kPiece = 65536;
constexpr auto kSettle = std::chrono::seconds(10);

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// The service binary on free loopback ports, its output discarded; killed
// when the object goes away.
class Service {
 public:
  Service() : port_(FreePort()) {
    char dir_template[] = "/tmp/burst-memory-XXXXXX";
    dir_ = mkdtemp(dir_template);
    config_ = dir_ + "/config.yaml";
    std::ofstream(config_)
        << "Logging:\n  level: warn\n  encoding: json\nListen:\n  grpc:\n"
        << "    Host: 127.0.0.1\n    Port: " << port_
        << "\n    MaxReceiveMessageSize: 16MB\n"
        << "  monitoring:\n    Host: 127.0.0.1\n    Port: " << FreePort()
        << "\nApplication:\n  Scrambler:\n    SecretKey: "
           "\"YnVyc3QtbWVtb3J5LWJlbmNoLXN0b3JhZ2Utc2VjcmV0\"\n";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null",
                                     O_WRONLY, 0);
    std::string binary = CRYPTO_ENGINE_BINARY;
    std::string flag = "-config";
    char* argv[] = {binary.data(), flag.data(), config_.data(), nullptr};
    posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                   grpc::InsecureChannelCredentials());
    channel_->WaitForConnected(std::chrono::system_clock::now() +
                               std::chrono::seconds(20));
    stub_ = pb::CryptoEngineService::NewStub(channel_);
  }
  ~Service() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    std::remove(config_.c_str());
    rmdir(dir_.c_str());
  }

  pb::CryptoEngineService::Stub& stub() { return *stub_; }

  // A "Vm..." line of /proc/<pid>/status, in MiB.
  double StatusMiB(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with(field + ":")) {
        std::istringstream value(line.substr(field.size() + 1));
        double kib = 0;
        value >> kib;
        return kib / 1024;
      }
    }
    return -1;
  }

 private:
  int port_;
  std::string dir_;
  std::string config_;
  pid_t pid_ = -1;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pb::CryptoEngineService::Stub> stub_;
};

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
    Service service;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double idle = service.StatusMiB("VmRSS");
    std::atomic<int> failed{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kStreams; ++i) {
      clients.emplace_back([&] {
        if (!EncryptToPersistent(service.stub(), kStreamSize)) ++failed;
      });
    }
    for (auto& c : clients) c.join();
    const double peak = service.StatusMiB("VmHWM");
    const double ended = service.StatusMiB("VmRSS");
    std::this_thread::sleep_for(kSettle);
    state.counters["idle_MiB"] = idle;
    state.counters["peak_MiB"] = peak;
    state.counters["at_end_MiB"] = ended;
    state.counters["settled_MiB"] = service.StatusMiB("VmRSS");
    state.counters["failed_calls"] = failed.load();
  }
}
BENCHMARK(BM_Burst8x32MiB)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
