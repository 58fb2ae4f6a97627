/*
 * Walks the arguments once from left to right and returns either a config path or an exit status
 * with its text. Each round strips the dashes, splits off an inline value, then decides by name. A
 * help request or a bad option returns at once through Stop, which starts from a fresh result, so
 * a path read earlier is dropped.
 */
#include "app/command_line.h"

#include <fmt/format.h>

namespace cryptoengine::app {
namespace {

std::string Usage(std::string_view program) {
  return fmt::format(
      "Usage of {}:\n"
      "  -config string\n"
      "    \tspecify config file to use\n",
      program);
}

CommandLine Stop(int status, std::string message) {
  CommandLine result;
  result.exit_status = status;
  result.message = std::move(message);
  return result;
}

}  // namespace

CommandLine ParseCommandLine(std::string_view program,
                             std::span<const std::string_view> args) {
  CommandLine result;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option argument
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options
    std::string_view name = arg.substr(dashes);
    // Catches "---config", whose name would be "-config", and "-=x", whose name would be "=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Stop(2,
                  fmt::format("bad flag syntax: {}\n{}", arg, Usage(program)));
    }
    // Kept optional so that "-config=" (an empty value) differs from "-config" (no value yet, take
    // the next argument).
    std::optional<std::string_view> value;
    // Splits at the first '=' only: "-config=a=b" gives the value "a=b".
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") return Stop(0, Usage(program));
    if (name != "config") {
      return Stop(2, fmt::format("flag provided but not defined: -{}\n{}", name,
                                 Usage(program)));
    }
    if (!value) {
      if (i + 1 == args.size()) {
        return Stop(2, fmt::format("flag needs an argument: -{}\n{}", name,
                                   Usage(program)));
      }
      // Takes the next argument whatever it looks like, even "-h", and moves i past it so it is
      // not parsed as an option.
      value = args[++i];
    }
    result.config_path = std::string(*value);
  }
  return result;
}

}  // namespace cryptoengine::app
