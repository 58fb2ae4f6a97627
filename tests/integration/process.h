// Test harness: runs the built service binary as a child process and watches
// its standard error, the way an operator or an orchestrator would.
#ifndef CRYPTO_ENGINE_TESTS_INTEGRATION_PROCESS_H_
#define CRYPTO_ENGINE_TESTS_INTEGRATION_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace cryptoengine::testing {

using std::chrono::seconds;

// Path of the service binary under test.
std::string ServiceBinary();

// A loopback TCP port that nothing listens on right now.
int FreePort();

// A directory removed with everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  // Writes `content` to <path>/<name> and returns the file's path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// The argument and environment vectors of a child process: `binary`, then
// `args`; the inherited environment with `env` entries added or replacing
// theirs. The vectors stay valid while the object lives.
class ChildCommand {
 public:
  ChildCommand(const std::string& binary, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env);
  ChildCommand(const ChildCommand&) = delete;
  ChildCommand& operator=(const ChildCommand&) = delete;

  const std::string& binary() const { return args_.front(); }
  char* const* argv() const { return argv_.data(); }
  char* const* envp() const { return envp_.data(); }

 private:
  std::vector<std::string> args_, env_;
  std::vector<char*> argv_, envp_;
};

class Process {
 public:
  // Starts ServiceBinary() with `args`; `env` entries are added to (or
  // replace) the inherited environment.
  Process(const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env = {})
      : Process(ServiceBinary(), args, env) {}
  // The same with another binary.
  Process(const std::string& binary, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env = {});
  ~Process();  // kills the process if it still runs

  // Waits until standard error holds `text`; false on timeout or exit.
  bool WaitForStderr(const std::string& text, seconds timeout = seconds(20));

  // Sends a signal.
  void Signal(int signal);

  // Waits for the exit status; nullopt on timeout or death by a signal.
  std::optional<int> Wait(seconds timeout = seconds(20));

  std::string Stderr();

  pid_t pid() const { return pid_; }

 private:
  void ReadStderr(int fd);

  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string stderr_;  // guarded by mu_
  bool eof_ = false;    // guarded by mu_
  std::optional<int> status_;
  bool reaped_ = false;
};

}  // namespace cryptoengine::testing

#endif  // CRYPTO_ENGINE_TESTS_INTEGRATION_PROCESS_H_
