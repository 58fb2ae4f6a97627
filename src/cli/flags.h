// The command line of one subcommand: named flags ("--name value",
// "--name=value", or a bare "--name" for a switch), repeated where the
// command allows it, and positional arguments. "-j N" and "-jN" are
// "--jobs N".
#ifndef CRYPTO_ENGINE_CLI_FLAGS_H_
#define CRYPTO_ENGINE_CLI_FLAGS_H_

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace cryptoengine::cli {

struct FlagSpec {
  std::string name;   // without the leading "--"
  std::string value;  // the value's placeholder in help; empty for a switch
  std::string help;
  bool repeated = false;
};

struct CommandSpec {
  std::string name;       // "session new"
  std::string arguments;  // positional arguments in the usage line
  std::string summary;
  std::vector<FlagSpec> flags;
};

class Flags {
 public:
  // Fails with "unknown option --x", "--x needs a value", "--x given
  // twice" or "--x takes no value".
  static Result<Flags> Parse(const CommandSpec& spec,
                             std::span<const std::string_view> args);

  bool Has(std::string_view name) const;
  // The value of a flag given once, or `fallback`.
  std::string Get(std::string_view name, std::string fallback = "") const;
  // Every value of a repeated flag, in order.
  std::vector<std::string> All(std::string_view name) const;
  // Integer value; fails with "--x: want a whole number from <min> to <max>".
  Result<int> GetInt(std::string_view name, int fallback, int min,
                     int max) const;

  const std::vector<std::string>& positional() const { return positional_; }
  bool help() const { return help_; }

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
  std::vector<std::string> positional_;
  bool help_ = false;
};

// The --help text of `spec`.
std::string Usage(const CommandSpec& spec);

}  // namespace cryptoengine::cli

#endif  // CRYPTO_ENGINE_CLI_FLAGS_H_
