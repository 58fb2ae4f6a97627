// Servers that benchmarks call as separate processes over loopback, so that
// each side can be given CPUs of its own: the built service binary with a
// fresh configuration, or this benchmark binary re-run in a server mode.
//
// A child dies with the benchmark (it is killed when the object goes away,
// and when the thread that started it exits).
#ifndef CRYPTO_ENGINE_BENCH_SERVER_PROCESS_H_
#define CRYPTO_ENGINE_BENCH_SERVER_PROCESS_H_

#include <grpcpp/grpcpp.h>
#include <sys/types.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "proto/grpc/crypto_engine_service.grpc.pb.h"

namespace cryptoengine::bench {

// The storage secret (URL-safe base64) the service binary is started with.
inline constexpr char kServiceSecret[] =
    "YnVyc3QtbWVtb3J5LWJlbmNoLXN0b3JhZ2Utc2VjcmV0";

class ServerProcess {
 public:
  // The service binary (the built one, or $CRYPTO_ENGINE_BINARY) on free
  // loopback ports, logging at `log_level` to nowhere, unary calls limited
  // to 30 s, file streams capped as by default. `extra_config` (YAML) is
  // appended to its configuration, e.g. an "Infrastructure:" section.
  static std::unique_ptr<ServerProcess> Service(
      std::string_view log_level, std::string_view extra_config = "");

  // A free loopback port (nothing listens on it once returned).
  static int FreePort();

  // This binary (/proc/self/exe) run as `<flag>=<port>` with a free port;
  // its main is expected to serve on that port until killed.
  static std::unique_ptr<ServerProcess> Self(std::string_view flag);

  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }
  // "127.0.0.1:<port>", for channels of the caller's own.
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
  qm_crypto_engine::CryptoEngineService::Stub& stub() { return *stub_; }
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }

  // The number on a line of /proc/<pid>/status ("Threads"); -1 when absent.
  double Status(const std::string& field) const;
  // A "Vm..." line of /proc/<pid>/status, in MiB; -1 when absent.
  double StatusMiB(const std::string& field) const;

  // The CPU time the process has used so far, all threads, user and
  // system, in seconds (to the kernel's tick, usually 10 ms).
  double CpuSeconds() const;

 private:
  ServerProcess(int port, std::vector<std::string> argv, std::string dir);

  int port_;
  std::string dir_;  // the temporary config's folder, if any
  pid_t pid_ = -1;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<qm_crypto_engine::CryptoEngineService::Stub> stub_;
};

// Runs every thread of process `pid` (0: this process) on `cpus` only;
// threads it starts later inherit that.
void PinProcess(pid_t pid, std::initializer_list<int> cpus);

}  // namespace cryptoengine::bench

#endif  // CRYPTO_ENGINE_BENCH_SERVER_PROCESS_H_
