// Runs the built crypto-engine-cli the way an operator's shell does:
// arguments, standard input, environment; standard output and standard
// error kept apart.
#ifndef CRYPTO_ENGINE_TESTS_INTEGRATION_CLI_RUNNER_H_
#define CRYPTO_ENGINE_TESTS_INTEGRATION_CLI_RUNNER_H_

#include <map>
#include <string>
#include <vector>

namespace cryptoengine::testing {

// Path of the command-line binary under test.
std::string CliBinary();

struct CliResult {
  int status = -1;  // exit status; -1 when killed by a signal
  std::string out;
  std::string err;
};

// Runs CliBinary() with `args` and waits for it to end.
CliResult RunCli(const std::vector<std::string>& args,
                 const std::string& input = "",
                 const std::map<std::string, std::string>& env = {});

}  // namespace cryptoengine::testing

#endif  // CRYPTO_ENGINE_TESTS_INTEGRATION_CLI_RUNNER_H_
