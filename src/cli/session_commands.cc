// session new: a session of the command line's own, saved with its private
// key; session open: what the service sealed under a saved session (a
// value, a payload at JSON paths, a "v2" file) back to plaintext.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/command_runner.h"
#include "cli/connection.h"
#include "cli/fd_stream.h"
#include "cli/files.h"
#include "cli/new_session.h"
#include "cli/session_file.h"
#include "client/sealed_data.h"

namespace cryptoengine::cli {
namespace {

CommandSpec SessionNewSpec() {
  CommandSpec spec{
      .name = "session new",
      .summary =
          "Creates a session with a new P-256 key pair, checks the "
          "session the service returns, and saves it with its private "
          "key to a new file created with mode 0600. Prints the "
          "session's ID.",
      .flags = ConnectionFlags(),
  };
  // The connection flags come first in the list and the command's own are added behind them, so a
  // change to the shared set reaches this command too.
  spec.flags.push_back(
      {"out", "FILE", "the session file to create (required)"});
  spec.flags.push_back({"user", "ID", "the session's user ID (empty)"});
  return spec;
}

CommandSpec SessionOpenSpec() {
  return {
      .name = "session open",
      .arguments = "[INPUT]",
      .summary =
          "Opens INPUT (a file, or standard input when absent or \"-\"), "
          "sealed under a saved session: by default one sealed value in "
          "base64; with --path a JSON payload whose values at the paths are "
          "sealed; with --v2 a \"v2\" stream. Writes the plaintext to "
          "standard output or to a new file (mode 0600).",
      .flags =
          {
              {"session", "FILE", "the saved session (required)"},
              {"path", "PATH", "a JSON path of sealed values", true},
              {"v2", "", "INPUT is a \"v2\" stream"},
              {"fingerprint", "FP",
               "with --v2: the fingerprint the service reported, checked at "
               "the end"},
              {"out", "FILE", "write the plaintext to FILE (must not exist)"},
          },
  };
}

// Opens a "v2" stream from `input` into `out` ("" for standard output). A
// file is written under a temporary name and renamed once the whole stream
// authenticates, so a failure leaves no plaintext file behind.
Status OpenStream(const crypto::Decrypter& key, const std::string& input,
                  const std::string& out, const std::string& fingerprint) {
  // Standard input is represented by -1 here and picked by number further down, so this owner is
  // not handed a descriptor it did not open.
  ScopedFd opened_input(
      input == "-" ? -1 : ::open(input.c_str(), O_RDONLY | O_CLOEXEC));
  if (input != "-" && opened_input.get() < 0) {
    return Fail(Error("reading " + input + ": " + std::strerror(errno)));
  }
  const std::string temporary = out.empty() ? "" : TemporaryName(out);
  // The final rename would replace an existing file, so the rule that the target must not exist is
  // applied here, before anything is created.
  if (!out.empty() && ::access(out.c_str(), F_OK) == 0) {
    return Fail(Error("creating " + out + ": File exists"));
  }
  Result<int> out_fd =
      out.empty() ? Result<int>(-1)
                  : OpenPrivateForWriting(temporary, /*truncate=*/true);
  if (!out_fd) return Fail(out_fd.error());
  ScopedFd opened_output(*out_fd);

  FdSource source(input == "-" ? STDIN_FILENO : opened_input.get(),
                  input == "-" ? "standard input" : input);
  // Messages about a failed write name the temporary file, since that is the file being written at
  // this point.
  FdSink sink(out.empty() ? STDOUT_FILENO : opened_output.get(),
              out.empty() ? "standard output" : temporary);
  Result<crypto::StreamResult> result =
      client::ReadStream(key, source, sink, fingerprint);
  // What has already gone to standard output cannot be taken back, so there the returned status is
  // the sole sign that the stream was bad.
  if (out.empty()) return result ? Status() : Fail(result.error());
  // The rename is tried only if the whole stream was accepted; the target name therefore never
  // shows partial plaintext.
  if (result && std::rename(temporary.c_str(), out.c_str()) == 0) return {};
  // Saved at once because unlink may change errno. It has a meaning only if the rename ran and
  // failed, which is why the stream's own error is returned first.
  const int rename_error = errno;
  ::unlink(temporary.c_str());
  if (!result) return Fail(result.error());
  return Fail(Error("renaming to " + out + ": " + std::strerror(rename_error)));
}

// Strips whitespace from the end only: "QUJD\r\n" becomes "QUJD". The cast is needed because
// isspace is undefined for negative char values, which bytes above 127 can be.
std::string TrimmedRight(std::string text) {
  while (!text.empty() &&
         std::isspace(static_cast<unsigned char>(text.back()))) {
    text.pop_back();
  }
  return text;
}

}  // namespace

int SessionNew(Args args) {
  static const CommandSpec spec = SessionNewSpec();
  return RunCommand(spec, args, [](const Flags& flags) -> Result<int> {
    if (!flags.positional().empty()) {
      return UsageFailure(spec, "takes no arguments");
    }
    // Required because the private key is not printed: without a file to hold it, nothing sealed
    // under the session could be opened later.
    if (!flags.Has("out")) return UsageFailure(spec, "--out is required");
    const std::string out = flags.Get("out");
    // Refuse early rather than after the call.
    if (::access(out.c_str(), F_OK) == 0) {
      return Fail(Error("creating " + out + ": File exists"));
    }
    Result<Connection> connection = Connect(flags);
    if (!connection) return Fail(connection.error());
    Result<NewSession> created = CreateSession(*connection, flags.Get("user"));
    if (!created) return Fail(created.error());
    // The file is written before the ID is printed, so an ID on standard output means that the
    // matching key has been saved.
    if (Status s = SaveSession(out, created->session, created->key); !s) {
      return Fail(s.error());
    }
    std::printf("%s\n", created->session.id().c_str());
    return 0;
  });
}

int SessionOpen(Args args) {
  static const CommandSpec spec = SessionOpenSpec();
  return RunCommand(spec, args, [](const Flags& flags) -> Result<int> {
    if (flags.positional().size() > 1) {
      return UsageFailure(spec, "takes at most one input");
    }
    if (!flags.Has("session"))
      return UsageFailure(spec, "--session is required");
    const bool v2 = flags.Has("v2");
    const std::vector<std::string> paths = flags.All("path");
    // These checks on flag combinations run before the session file is loaded, so a usage mistake
    // is reported without touching key material.
    if (v2 && !paths.empty()) {
      return UsageFailure(spec, "--v2 and --path exclude each other");
    }
    if (!v2 && flags.Has("fingerprint")) {
      return UsageFailure(spec, "--fingerprint goes with --v2");
    }
    const std::string input =
        flags.positional().empty() ? "-" : flags.positional()[0];
    const std::string out = flags.Get("out");

    Result<SavedSession> saved = LoadSession(flags.Get("session"));
    if (!saved) return Fail(saved.error());
    // A "v2" stream is read and written through descriptors, while the other two forms are loaded
    // into memory whole and give no output until they have opened completely.
    if (v2) {
      Status s = OpenStream(*saved->key, input, out, flags.Get("fingerprint"));
      if (!s) return Fail(s.error());
      return 0;
    }
    Result<std::string> content = ReadWholeFile(input);
    if (!content) return Fail(content.error());
    // A lone base64 value loses the line end that a file or pipe may add. A JSON payload goes in
    // as it is, since whitespace around a JSON document is allowed.
    Result<std::string> plain =
        paths.empty()
            ? saved->key->DecodeAndDecrypt(TrimmedRight(std::move(*content)))
            : client::OpenPaths(*saved->key, *content, paths);
    if (!plain) return Wrap("opening " + input, plain.error());
    if (out.empty()) {
      // Written by length, with no newline added, because plaintext may hold null bytes and must
      // come out byte for byte.
      std::fwrite(plain->data(), 1, plain->size(), stdout);
      // Output is buffered, so a full disk or closed pipe may show up only at the flush; the exit
      // code is then 1.
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (Status s = WritePrivateFile(out, *plain); !s) return Fail(s.error());
    return 0;
  });
}

}  // namespace cryptoengine::cli
