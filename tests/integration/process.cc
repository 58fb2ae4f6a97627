/*
 * Starts a child with its standard output and error joined in one pipe, which a reader thread
 * drains into stderr_ until end of file. The reader and the waiting methods share stderr_ and eof_
 * under mu_, and changed_ wakes the waiters on each change. Wait collects the exit status once and
 * sets reaped_, which keeps the destructor from signalling a pid that is no longer the child's.
 */
#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace cryptoengine::testing {

std::string ServiceBinary() {
  // The variable, read at run time, wins over the path compiled in.
  if (const char* path = std::getenv("CRYPTO_ENGINE_BINARY")) return path;
  return CRYPTO_ENGINE_BINARY;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still zero, so the kernel picks the port and getsockname reads it back.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    throw std::runtime_error("bind to a free port failed");
  }
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

TempDir::TempDir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "crypto-engine-XXXXXX")
          .string();
  // mkdtemp replaces the X's in place, so `pattern` then holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Write(const std::string& name,
                           const std::string& content) const {
  const std::string file = path_ + "/" + name;
  std::ofstream(file, std::ios::binary) << content;
  return file;
}

ChildCommand::ChildCommand(const std::string& binary,
                           const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env) {
  args_ = {binary};
  args_.insert(args_.end(), args.begin(), args.end());
  // Pointers are taken only once args_ is complete: growing the vector could move the strings and
  // leave them dangling. env_ is treated the same way below.
  for (auto& a : args_) argv_.push_back(a.data());
  argv_.push_back(nullptr);
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    // With `env` holding PATH, an inherited "PATH=/bin" is cut to "PATH", found and dropped, so
    // the new value is the sole entry.
    if (!env.contains(entry.substr(0, entry.find('=')))) env_.push_back(entry);
  }
  for (const auto& [k, v] : env) env_.push_back(k + "=" + v);
  for (auto& e : env_) envp_.push_back(e.data());
  envp_.push_back(nullptr);
}

Process::Process(const std::string& binary,
                 const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env) {
  const ChildCommand command(binary, args, env);

  int pipe_fds[2];
  // Close-on-exec keeps the pipe's own descriptors out of the child; the copies made by dup2 lose
  // the flag and stay open.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  // The child starts with no signal blocked, whatever this process blocks.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  int rc = posix_spawn(&pid_, command.binary().c_str(), &actions, &attr,
                       command.argv(), command.envp());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // While this process held a write end, the reader would never see end of file.
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    throw std::runtime_error("cannot start " + binary);
  }
  // Started last, since a throw from the constructor with a joinable thread would terminate the
  // program.
  reader_ = std::thread([this, fd = pipe_fds[0]] { ReadStderr(fd); });
}

Process::~Process() {
  // The kill comes before the join, because the reader runs until the pipe's write end is closed.
  if (!reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  reader_.join();
}

void Process::ReadStderr(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mu_);
    if (n <= 0) {
      eof_ = true;
      changed_.notify_all();
      break;
    }
    stderr_.append(buf, n);
    changed_.notify_all();
  }
  close(fd);
}

bool Process::WaitForStderr(const std::string& text, seconds timeout) {
  std::unique_lock lock(mu_);
  // End of file also ends the wait, so an early exit does not cost the whole timeout; the text is
  // then looked for again to tell the two cases apart.
  return changed_.wait_for(lock, timeout, [&] {
    return stderr_.find(text) != std::string::npos || eof_;
  }) && stderr_.find(text) != std::string::npos;
}

void Process::Signal(int signal) { kill(pid_, signal); }

std::optional<int> Process::Wait(seconds timeout) {
  if (!reaped_) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int wstatus = 0;
    for (;;) {
      pid_t r = waitpid(pid_, &wstatus, WNOHANG);
      if (r == pid_) break;
      // reaped_ stays false on timeout, so a later Wait or the destructor can still collect the
      // child.
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    reaped_ = true;
    if (WIFEXITED(wstatus)) status_ = WEXITSTATUS(wstatus);
  }
  // Let the reader take the last bytes the process wrote.
  std::unique_lock lock(mu_);
  // Bounded, because a descendant of the child may still hold the pipe open.
  changed_.wait_for(lock, seconds(5), [&] { return eof_; });
  return status_;
}

std::string Process::Stderr() {
  std::lock_guard lock(mu_);
  return stderr_;
}

}  // namespace cryptoengine::testing
