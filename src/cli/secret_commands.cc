// keygen and keyid: a new storage secret, and the key identifier of one.
// A secret never comes from the command line (where other users and shell
// histories see it): only from the environment or a file.
#include <cstdio>
#include <cstdlib>

#include "cli/command_runner.h"
#include "cli/files.h"
#include "client/storage_secret.h"

namespace cryptoengine::cli {
namespace {

// Where keyid looks when neither --file nor --env is given; the help text is built from the same
// constant.
constexpr char kSecretVariable[] = "APPLICATION_SCRAMBLER_SECRETKEY";

CommandSpec KeygenSpec() {
  return {
      .name = "keygen",
      .summary =
          "Prints a new random storage secret (32 bytes, URL-safe base64 "
          "with padding), or writes it to a new file created with mode "
          "0600.",
      .flags = {{"out", "FILE", "write the secret to FILE (must not exist)"}},
  };
}

CommandSpec KeyIDSpec() {
  return {
      .name = "keyid",
      .summary =
          "Prints the key identifier the service reports "
          "(GetEncryptionKeyID) while the given secret is its storage "
          "secret. The secret comes from the environment variable " +
          std::string(kSecretVariable) + " or from --file.",
      .flags = {{"file", "FILE", "read the secret from FILE (\"-\": stdin)"},
                {"env", "NAME",
                 "read the secret from the variable NAME instead of " +
                     std::string(kSecretVariable)}},
  };
}

// The secret's text without the line end a file or a pipe adds.
std::string Trimmed(std::string text) {
  // Works from the end and stops at the first other character: "abc \r\n" becomes "abc", while
  // leading blanks stay. The loop tests for empty text first, because back() on an empty string is
  // undefined.
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

}  // namespace

int Keygen(Args args) {
  // Static, so the lambda can name it without a capture and it is built once, on the first call.
  static const CommandSpec spec = KeygenSpec();
  return RunCommand(spec, args, [](const Flags& flags) -> Result<int> {
    if (!flags.positional().empty()) {
      return UsageFailure(spec, "takes no arguments");
    }
    Result<std::string> secret = client::NewStorageSecret();
    if (!secret) return Fail(secret.error());
    if (!flags.Has("out")) {
      std::printf("%s\n", secret->c_str());
      return 0;
    }
    // The added newline does no harm to a later keyid --file, which trims it off before computing
    // the identifier.
    if (Status s = WritePrivateFile(flags.Get("out"), *secret + "\n"); !s) {
      return Fail(s.error());
    }
    return 0;
  });
}

int KeyID(Args args) {
  static const CommandSpec spec = KeyIDSpec();
  return RunCommand(spec, args, [](const Flags& flags) -> Result<int> {
    if (!flags.positional().empty()) {
      return UsageFailure(spec,
                          "takes no arguments: a secret is read from the "
                          "environment or --file, never the command line");
    }
    // Refused rather than ranked, so the user is not left guessing which of two secrets the
    // printed identifier belongs to.
    if (flags.Has("file") && flags.Has("env")) {
      return UsageFailure(spec, "--file and --env exclude each other");
    }
    std::string secret;
    if (flags.Has("file")) {
      Result<std::string> content = ReadWholeFile(flags.Get("file"));
      if (!content) return Fail(content.error());
      secret = Trimmed(std::move(*content));
    } else {
      // --env gives the name of a variable, not the secret itself, which keeps the secret off the
      // command line.
      const std::string variable = flags.Get("env", kSecretVariable);
      const char* value = std::getenv(variable.c_str());
      // An empty variable is reported as not set, so no identifier is computed for a secret that
      // was never filled in.
      if (value == nullptr || *value == '\0') {
        return Fail(Error(variable + " is not set"));
      }
      secret = Trimmed(value);
    }
    // Both sources end up here trimmed, so the same secret gives the same identifier whether it
    // came from a file or from the environment.
    Result<std::string> id = client::StorageKeyID(secret);
    if (!id) return Fail(id.error());
    std::printf("%s\n", id->c_str());
    return 0;
  });
}

}  // namespace cryptoengine::cli
