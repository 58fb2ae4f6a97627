// What every subcommand does around its own work: parses its flags, answers
// --help, and turns failures into one line on standard error with the exit
// status (1 for a failure, 2 for a bad command line).
#ifndef CRYPTO_ENGINE_CLI_COMMAND_RUNNER_H_
#define CRYPTO_ENGINE_CLI_COMMAND_RUNNER_H_

#include <functional>

#include "cli/commands.h"
#include "cli/flags.h"
#include "common/error.h"

namespace cryptoengine::cli {

// Reports `message` on standard error as "crypto-engine-cli <command>:
// <message>" on one line.
void ReportError(const CommandSpec& spec, std::string_view message);

// Parses `args` by `spec` and runs `body`. `body` returns 0 or 1 itself, or
// a failure, which is reported and ends with 1.
int RunCommand(const CommandSpec& spec, Args args,
               const std::function<Result<int>(const Flags&)>& body);

// Reports a bad command line and gives its exit status, 2.
int UsageFailure(const CommandSpec& spec, std::string_view message);

}  // namespace cryptoengine::cli

#endif  // CRYPTO_ENGINE_CLI_COMMAND_RUNNER_H_
