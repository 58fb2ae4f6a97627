/*
 * Loads a configuration file in one pass that stops at the first failure: the extension picks a
 * reader, the file is read whole and parsed into a key tree, and the tree is checked for warnings,
 * overlaid with environment variables and decoded. The environment comes in as a parameter, so
 * LoadConfig itself does not touch the process's variables; ProcessEnvironment supplies the real
 * ones.
 */
#include "config/loader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "common/uuid.h"
#include "config/decode.h"
#include "config/formats.h"
#include "config/key_tree.h"
#include "config/key_warnings.h"
#include "common/quote.h"

namespace cryptoengine::config {
namespace {

// The operating system's text for `error_number`, lower-cased at the start
// ("no such file or directory").
std::string OsError(int error_number) {
  std::string text = std::generic_category().message(error_number);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] += 'a' - 'A';
  return text;
}

// Reads until end of file without asking for the size first, so a short read is just another piece
// to append.
Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open " + path + ": " + OsError(errno));
  std::string contents;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    // A signal arrived before any data did; the read is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      const int error_number = errno;
      ::close(fd);
      return Fail("read " + path + ": " + OsError(error_number));
    }
    if (n == 0) break;
    contents.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return contents;
}

using Reader = Result<Node> (*)(std::string_view);

// The reader for the file name's extension (after the last "." of the last
// path element, matched exactly); nullptr when unsupported.
Reader ReaderFor(std::string_view extension) {
  if (extension == "yaml" || extension == "yml") return ParseYaml;
  if (extension == "json") return ParseJson;
  if (extension == "toml") return ParseToml;
  if (extension == "env" || extension == "dotenv") return ParseDotenv;
  return nullptr;
}

// The directory part is cut off first, so the dot in "conf.d/app" does not count and the result is
// empty. A file named just ".env" yields "env" and so gets the dotenv reader.
std::string_view Extension(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view name =
      slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view()
                                       : name.substr(dot + 1);
}

// Parser messages are printed on one line.
std::string OneLine(std::string text) {
  for (char& ch : text) {
    if (ch == '\n' || ch == '\r') ch = ' ';
  }
  return text;
}

}  // namespace

Environment ProcessEnvironment() {
  Environment env;
  // Looks the variable up at the time of the call, whereas `names` below is a snapshot. A variable
  // set to nothing gives an empty string, not nullopt.
  env.lookup = [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view variable = *entry;
    // Keeps the name only; an entry without "=" is taken whole, since find then returns npos.
    env.names.emplace_back(variable.substr(0, variable.find('=')));
  }
  return env;
}

Result<LoadedConfig> LoadConfig(const std::string& path,
                                const Environment& env) {
  static constexpr std::string_view kLoad = "failed to load config";
  const std::string_view extension = Extension(path);
  const Reader reader = ReaderFor(extension);
  // Decided from the name alone, before the file is opened.
  if (reader == nullptr) {
    return Wrap(kLoad, Error("Unsupported Config Type " + Quote(extension)));
  }
  Result<std::string> contents = ReadFile(path);
  if (!contents) return Wrap(kLoad, contents.error());
  Result<Node> tree = reader(*contents);
  if (!tree) {
    return Wrap(kLoad, Error("While parsing config: " +
                             OneLine(tree.error().message())));
  }
  LoadedConfig loaded;
  // Runs before the overrides, so the warnings describe the file as written. They are returned
  // with the config and never fail the load.
  loaded.warnings = CheckKeys(*tree, KnownKeys(), env.names);
  ApplyEnvOverrides(*tree, env.lookup);

  // Each load gets a fresh ID, set before Decode writes into the same config.
  loaded.config.ServiceNodeID = NewUUID();
  if (Status decoded = Decode(*tree, loaded.config); !decoded) {
    // The partly filled config is dropped here, so a caller gets either a fully decoded one or an
    // error.
    return Fail("unable to unmarshall the config " + decoded.error().message());
  }
  return loaded;
}

}  // namespace cryptoengine::config
