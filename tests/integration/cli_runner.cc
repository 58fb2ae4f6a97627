/*
 * Starts the command-line binary with its three standard streams on pipes, then feeds input and
 * collects both outputs in one poll loop until the child has closed them. Only then is the child
 * reaped, so its exit status is read after the output is complete.
 */
#include "cli_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "process.h"

namespace cryptoengine::testing {

std::string CliBinary() {
  if (const char* path = std::getenv("CRYPTO_ENGINE_CLI_BINARY")) return path;
  return CRYPTO_ENGINE_CLI_BINARY;
}

CliResult RunCli(const std::vector<std::string>& args, const std::string& input,
                 const std::map<std::string, std::string>& env) {
  const ChildCommand command(CliBinary(), args, env);
  int in[2], out[2], err[2];
  // Close-on-exec keeps the child from inheriting the pipe ends themselves; the copies made by
  // dup2 stay open. With its own copy of in[1], the child would never see the end of its input.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 ||
      pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, command.binary().c_str(), &actions,
                             nullptr, command.argv(), command.envp());
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held these write ends, read would never report end of file and the loop below
  // would not end.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) throw std::runtime_error("cannot start " + command.binary());

  // Feed standard input and drain both outputs without blocking on either.
  signal(SIGPIPE, SIG_IGN);
  CliResult result;
  size_t written = 0;
  int in_fd = in[1];
  // Closing at once gives a child that reads standard input an immediate end of file.
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    // poll skips negative descriptors and leaves their revents at 0, so closed streams drop out of
    // the loop.
    pollfd fds[3] = {{out_open ? out[0] : -1, POLLIN, 0},
                     {err_open ? err[0] : -1, POLLIN, 0},
                     {in_fd, POLLOUT, 0}};
    if (poll(fds, 3, -1) < 0 && errno != EINTR) break;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof(buf));
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, n);
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        (i == 0 ? out_open : err_open) = false;
      }
    }
    if (in_fd >= 0 && fds[2].revents != 0) {
      const ssize_t n =
          write(in_fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // A failed write, such as when the child has closed its input, ends the feeding but not the
      // run.
      if (n < 0 || written == input.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  return result;
}

}  // namespace cryptoengine::testing
