/*
 * Wraps a subcommand's body: parses the flags, answers a help request, and maps each outcome to an
 * exit status. Errors are printed through ReportError, which flattens line breaks to spaces.
 */
#include "cli/command_runner.h"

#include <cstdio>
#include <string>

namespace cryptoengine::cli {

void ReportError(const CommandSpec& spec, std::string_view message) {
  std::string line(message);
  // One line, whatever the cause's text holds.
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::fprintf(stderr, "crypto-engine-cli %s: %s\n", spec.name.c_str(),
               line.c_str());
}

int UsageFailure(const CommandSpec& spec, std::string_view message) {
  ReportError(spec, std::string(message) + " (see --help)");
  return 2;
}

int RunCommand(const CommandSpec& spec, Args args,
               const std::function<Result<int>(const Flags&)>& body) {
  Result<Flags> flags = Flags::Parse(spec, args);
  if (!flags) return UsageFailure(spec, flags.error().message());
  // Help was asked for, so it goes to standard output with status 0, and the body does not run.
  if (flags->help()) {
    std::fputs(Usage(spec).c_str(), stdout);
    return 0;
  }
  Result<int> status = body(*flags);
  if (!status) {
    ReportError(spec, status.error().message());
    return 1;
  }
  // Passed on as it is: a body that returns UsageFailure ends with 2, and its message is not
  // printed twice.
  return *status;
}

}  // namespace cryptoengine::cli
