/*
 * Starts a server as a child process, waits until it accepts a gRPC connection, and reads its CPU
 * and memory figures from /proc. Both factories pick a free port first, because the same number
 * has to reach the child's command line or configuration and the channel of the parent. The
 * constructor returns only once that channel is connected, so a caller can use the stub at once.
 * The destructor ends the child before it deletes the configuration.
 */
#include "bench/server_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace cryptoengine::bench {
namespace {

// Starts `argv` with standard error discarded; the child is killed when the
// calling thread exits.
pid_t Spawn(std::vector<std::string>& argv) {
  // These pointers refer into the strings of `argv`. The array is built before fork() because the
  // child of a multithreaded process should not allocate memory.
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl() took effect, no death signal would come; a changed parent
    // id reveals that.
    if (getppid() != parent) _exit(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    execv(args[0], args.data());
    // Reached only when execv fails; _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
  return pid;
}

}  // namespace

int ServerProcess::FreePort() {
  // The port in `addr` stays 0, so bind lets the kernel choose one and getsockname reads it back.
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

std::unique_ptr<ServerProcess> ServerProcess::Service(
    std::string_view log_level, std::string_view extra_config) {
  const int port = FreePort();
  // Must be a writable array: mkdtemp replaces the X's in place.
  char dir_template[] = "/tmp/ce-bench-XXXXXX";
  std::string dir = mkdtemp(dir_template);
  std::string config = dir + "/config.yaml";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // child starts.
  std::ofstream(config) << "Logging:\n  level: " << log_level
                        << "\n  encoding: json\nListen:\n  grpc:\n"
                        << "    Host: 127.0.0.1\n    Port: " << port
                        << "\n    MaxReceiveMessageSize: 16MB\n"
                        << "    MaxRequestProcessingTime: 30s\n"
                        << "  monitoring:\n    Host: 127.0.0.1\n    Port: "
                        << FreePort()
                        << "\nApplication:\n  Scrambler:\n    SecretKey: \""
                        << kServiceSecret << "\"\n"
                        << extra_config;
  const char* binary = std::getenv("CRYPTO_ENGINE_BINARY");
  return std::unique_ptr<ServerProcess>(new ServerProcess(
      port, {binary ? binary : CRYPTO_ENGINE_BINARY, "-config", config},
      std::move(dir)));
}

std::unique_ptr<ServerProcess> ServerProcess::Self(std::string_view flag) {
  const int port = FreePort();
  return std::unique_ptr<ServerProcess>(new ServerProcess(
      port, {"/proc/self/exe", std::string(flag) + "=" + std::to_string(port)},
      ""));
}

ServerProcess::ServerProcess(int port, std::vector<std::string> argv,
                             std::string dir)
    : port_(port), dir_(std::move(dir)), pid_(Spawn(argv)) {
  channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                 grpc::InsecureChannelCredentials());
  // On a timeout the whole benchmark exits.
  if (!channel_->WaitForConnected(std::chrono::system_clock::now() +
                                  std::chrono::seconds(20))) {
    std::fprintf(stderr, "server %s did not start\n", argv[0].c_str());
    std::exit(1);
  }
  stub_ = qm_crypto_engine::CryptoEngineService::NewStub(channel_);
}

ServerProcess::~ServerProcess() {
  kill(pid_, SIGKILL);
  // Reaps the child, so no zombie stays behind and it has stopped before its folder goes.
  waitpid(pid_, nullptr, 0);
  if (!dir_.empty()) {
    std::remove((dir_ + "/config.yaml").c_str());
    rmdir(dir_.c_str());
  }
}

double ServerProcess::Status(const std::string& field) const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon keeps a name from matching a longer one that begins with it.
    if (line.starts_with(field + ":")) {
      std::istringstream value(line.substr(field.size() + 1));
      double number = 0;
      value >> number;
      return number;
    }
  }
  return -1;
}

double ServerProcess::StatusMiB(const std::string& field) const {
  const double kib = Status(field);
  // The kernel reports these lines in kB: 2048 gives 2.
  return kib < 0 ? -1 : kib / 1024;
}

double ServerProcess::CpuSeconds() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  // Fields after the command name, which may hold spaces: state is the
  // third field, utime and stime the 14th and 15th.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  // With 250 user and 50 system ticks at 100 per second, the result is 3 seconds.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::atof(field.c_str());
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void PinProcess(pid_t pid, std::initializer_list<int> cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  // sched_setaffinity changes a single thread, hence the walk over the task folder.
  const std::string tasks =
      "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) +
      "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    // "." and ".." would convert to 0, which means the calling thread.
    if (entry->d_name[0] == '.') continue;
    sched_setaffinity(std::atoi(entry->d_name), sizeof(set), &set);
  }
  closedir(dir);
}

}  // namespace cryptoengine::bench
