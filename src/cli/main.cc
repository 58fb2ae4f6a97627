// crypto-engine-cli: the operator's and the calling team's tool for the
// service. Exit statuses as the service's: 0 done, 1 failed (the reason on
// one line of standard error), 2 bad command line.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.h"

namespace {

// This list is written by hand and kCommands does the dispatching, so a new command needs an entry
// in both.
constexpr char kUsage[] =
    "usage: crypto-engine-cli <command> [options]\n"
    "\n"
    "commands:\n"
    "  keygen          print a new storage secret\n"
    "  keyid           the key identifier of a storage secret\n"
    "  health          is the service serving (gRPC health and readiness)\n"
    "  call <Method>   one unary call, JSON in and out\n"
    "  session new     create a session and save it with its private key\n"
    "  session open    open a value, a payload or a \"v2\" file sealed under "
    "a saved session\n"
    "  rewrap          move stored data from a previous secret to the "
    "current one\n"
    "\n"
    "\"crypto-engine-cli <command> --help\" describes each command.\n";

struct Command {
  std::string_view name;
  int (*run)(cryptoengine::cli::Args);
};

// A name holds one word or two separated by a single space; the lookup in main splits at the first
// space only.
constexpr Command kCommands[] = {
    {"keygen", cryptoengine::cli::Keygen},
    {"keyid", cryptoengine::cli::KeyID},
    {"health", cryptoengine::cli::Health},
    {"call", cryptoengine::cli::Call},
    {"session new", cryptoengine::cli::SessionNew},
    {"session open", cryptoengine::cli::SessionOpen},
    {"rewrap", cryptoengine::cli::Rewrap},
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  // Help that was asked for goes to standard output with status 0. A missing command prints the
  // same text to standard error with status 2.
  if (args.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  for (const Command& command : kCommands) {
    // A command of two words ("session new") takes both.
    const size_t space = command.name.find(' ');
    if (space == std::string_view::npos) {
      if (args[0] == command.name) {
        return command.run(std::span(args).subspan(1));
      }
    } else if (args.size() >= 2 && args[0] == command.name.substr(0, space) &&
               args[1] == command.name.substr(space + 1)) {
      // For "session new --timeout 5" the command receives only "--timeout 5". A one-word command
      // drops just its own name.
      return command.run(std::span(args).subspan(2));
    }
  }
  // "session" alone or with an unknown second word also ends up here, and the message then names
  // only "session". The precision argument is there because a string_view carries a length and
  // promises no terminating zero.
  std::fprintf(stderr,
               "crypto-engine-cli: unknown command \"%.*s\" (see --help)\n",
               static_cast<int>(args[0].size()), args[0].data());
  return 2;
}
