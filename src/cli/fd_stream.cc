/*
 * Carries bytes between plain file descriptors and the stream interfaces, leaving the descriptors
 * open for their owner.
 */
#include "cli/fd_stream.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/files.h"

namespace cryptoengine::cli {

ScopedFd::~ScopedFd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> FdSource::Read(std::span<uint8_t> out) {
  while (true) {
    const ssize_t n = ::read(fd_, out.data(), out.size());
    // A short read is returned as it is, and 0 means end of input; only an interrupted read is
    // tried again.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) {
      return Fail(Error("reading " + path_ + ": " + std::strerror(errno)));
    }
  }
}

Status FdSink::Write(std::span<const uint8_t> data) {
  written_ += static_cast<int64_t>(data.size());
  return WriteAll(
      fd_, {reinterpret_cast<const char*>(data.data()), data.size()}, path_);
}

}  // namespace cryptoengine::cli
