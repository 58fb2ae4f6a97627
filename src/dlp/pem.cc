/*
 * Loads PEM material from a setting that holds either a file path or the PEM text itself. loadPEM
 * asks isFilePath which it is, then reads the file whole or unescapes the text. Whether the result
 * is valid PEM is left to the caller.
 */
#include "dlp/pem.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config/ascii.h"

namespace cryptoengine::dlp {
namespace {

Result<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(std::strerror(errno));
  std::string content;
  char buffer[1 << 14];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal has moved no data, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      const int error = errno;
      ::close(fd);
      return Fail(std::strerror(error));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace

bool isFilePath(std::string_view text) {
  if (text.starts_with('/')) return true;
  // A drive path such as "C:\x"; the size test keeps text[2] in range.
  if (text.size() > 2 && text[1] == ':' &&
      (text[2] == '\\' || text[2] == '/')) {
    return true;
  }
  const std::string lower = config::AsciiLower(text);
  for (std::string_view ext : {".pem", ".crt", ".key", ".cer"}) {
    if (lower.ends_with(ext)) return true;
  }
  return false;
}

Result<std::string> loadPEM(std::string_view text) {
  if (isFilePath(text)) {
    const std::string path(text);
    Result<std::string> content = readFile(path);
    if (!content) return Wrap("reading file " + path, content.error());
    return content;
  }
  std::string pem;
  pem.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Turns a backslash followed by 'n' into a line break, so a PEM can be given on one line. A
    // lone backslash at the end is kept.
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      pem += '\n';
      ++i;
    } else {
      pem += text[i];
    }
  }
  return pem;
}

}  // namespace cryptoengine::dlp
