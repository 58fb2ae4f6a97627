// The subcommands of crypto-engine-cli. Each takes the arguments after its
// name and returns the exit status: 0 done, 1 failed (one line on standard
// error), 2 bad command line.
#ifndef CRYPTO_ENGINE_CLI_COMMANDS_H_
#define CRYPTO_ENGINE_CLI_COMMANDS_H_

#include <span>
#include <string_view>

namespace cryptoengine::cli {

using Args = std::span<const std::string_view>;

int Keygen(Args args);
int KeyID(Args args);
int Health(Args args);
int Call(Args args);
int SessionNew(Args args);
int SessionOpen(Args args);
int Rewrap(Args args);

}  // namespace cryptoengine::cli

#endif  // CRYPTO_ENGINE_CLI_COMMANDS_H_
