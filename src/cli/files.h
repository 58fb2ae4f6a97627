// Files the command line reads and writes. Files that may hold secrets or
// plaintext are created with mode 0600 from the start (never widened and
// narrowed afterwards), and never over an existing file.
#ifndef CRYPTO_ENGINE_CLI_FILES_H_
#define CRYPTO_ENGINE_CLI_FILES_H_

#include <string>

#include "common/error.h"

namespace cryptoengine::cli {

// The whole content of `path`; "-" reads standard input. Fails with
// "reading <path>: <reason>".
Result<std::string> ReadWholeFile(const std::string& path);

// Creates `path` with mode 0600 and writes `content`. Fails with "creating
// <path>: File exists" when something is there already.
Status WritePrivateFile(const std::string& path, const std::string& content);

// Writes `content` to a temporary name beside `path` (mode 0600) and
// renames it over `path`, so `path` is either absent or complete.
Status WriteFileAtomically(const std::string& path, const std::string& content);

// The temporary name WriteFileAtomically uses for `path`; files with it
// are left only by an interrupted write.
std::string TemporaryName(const std::string& path);

// Opens `path` for writing with mode 0600, truncating it when
// `truncate`, or appending to it; a file descriptor or an error.
Result<int> OpenPrivateForWriting(const std::string& path, bool truncate);

// Writes all of `data` to `fd`.
Status WriteAll(int fd, std::string_view data, const std::string& path);

}  // namespace cryptoengine::cli

#endif  // CRYPTO_ENGINE_CLI_FILES_H_
