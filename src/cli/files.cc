/*
 * Reads and writes whole files through descriptors, with errors that name the path and the
 * system's reason. WriteAll does the writing for both file writers: one refuses an existing path,
 * the other fills a temporary neighbour and renames it into place.
 */
#include "cli/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace cryptoengine::cli {
namespace {

// Callers pass errno as an argument, so building the message cannot change it first.
Error SystemError(std::string_view what, const std::string& path, int err) {
  return Error(std::string(what) + " " + path + ": " + std::strerror(err));
}

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path) {
  std::ostringstream content;
  if (path == "-") {
    content << std::cin.rdbuf();
    return content.str();
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(SystemError("reading", path, errno));
  content << in.rdbuf();
  if (in.bad()) return Fail(SystemError("reading", path, errno));
  return content.str();
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SystemError("writing", path, errno));
    // write may take less than it was given: if 4 of 10 bytes go out, the next round offers the
    // remaining 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status WritePrivateFile(const std::string& path, const std::string& content) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(SystemError("creating", path, errno));
  Status written = WriteAll(fd, content, path);
  if (::close(fd) != 0 && written) {
    return Fail(SystemError("writing", path, errno));
  }
  // O_EXCL means this call created the file, so removing it after a failed write cannot delete
  // someone else's.
  if (!written) ::unlink(path.c_str());
  return written;
}

// "dir/a.json" gives "dir/.a.json.partial". Staying in the same folder keeps the later rename
// within one file system.
std::string TemporaryName(const std::string& path) {
  const std::filesystem::path p(path);
  return (p.parent_path() / ("." + p.filename().string() + ".partial"))
      .string();
}

Result<int> OpenPrivateForWriting(const std::string& path, bool truncate) {
  const int fd = ::open(
      path.c_str(),
      O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND), 0600);
  if (fd < 0) return Fail(SystemError("creating", path, errno));
  return fd;
}

Status WriteFileAtomically(const std::string& path,
                           const std::string& content) {
  const std::string temporary = TemporaryName(path);
  Result<int> fd = OpenPrivateForWriting(temporary, /*truncate=*/true);
  if (!fd) return Fail(fd.error());
  Status written = WriteAll(*fd, content, temporary);
  // The data must reach the disk before the rename, or a crash could leave the final name on
  // incomplete content. Each step runs only if those before it succeeded, so `written` keeps the
  // first error.
  if (written && ::fsync(*fd) != 0) {
    written = Fail(SystemError("writing", temporary, errno));
  }
  ::close(*fd);
  if (written && std::rename(temporary.c_str(), path.c_str()) != 0) {
    written = Fail(SystemError("renaming to", path, errno));
  }
  if (!written) ::unlink(temporary.c_str());
  return written;
}

}  // namespace cryptoengine::cli
