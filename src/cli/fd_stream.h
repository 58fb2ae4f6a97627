// ByteSource and ByteSink over a file descriptor, and a descriptor closed
// when it goes away.
#ifndef CRYPTO_ENGINE_CLI_FD_STREAM_H_
#define CRYPTO_ENGINE_CLI_FD_STREAM_H_

#include <string>

#include "common/byte_stream.h"

namespace cryptoengine::cli {

// Owns a file descriptor (-1: none) and closes it when destroyed.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd();

  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads `fd` (not owned); failures name `path`.
class FdSource final : public ByteSource {
 public:
  FdSource(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Result<size_t> Read(std::span<uint8_t> out) override;

 private:
  int fd_;
  std::string path_;
};

// Writes to `fd` (not owned) and counts the bytes; failures name `path`.
class FdSink final : public ByteSink {
 public:
  FdSink(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Status Write(std::span<const uint8_t> data) override;
  int64_t written() const { return written_; }

 private:
  int fd_;
  std::string path_;
  int64_t written_ = 0;
};

}  // namespace cryptoengine::cli

#endif  // CRYPTO_ENGINE_CLI_FD_STREAM_H_
