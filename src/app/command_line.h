// The process's command line: one option, -config <path>.
//
// Accepted spellings: "-config p", "--config p", "-config=p", "--config=p";
// "-h", "-help" and "--help" ask for the usage text. Parsing stops at the
// first argument that is not an option, or after "--".
#ifndef CRYPTO_ENGINE_APP_COMMAND_LINE_H_
#define CRYPTO_ENGINE_APP_COMMAND_LINE_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace cryptoengine::app {

struct CommandLine {
  std::string config_path;  // empty when -config is not given

  // Set when the process must end at once: 0 after a help request, 2 after
  // a bad option. `message` is then the text for standard error.
  std::optional<int> exit_status;
  std::string message;
};

// `args` excludes the program name; `program` names it in the usage text.
CommandLine ParseCommandLine(std::string_view program,
                             std::span<const std::string_view> args);

}  // namespace cryptoengine::app

#endif  // CRYPTO_ENGINE_APP_COMMAND_LINE_H_
