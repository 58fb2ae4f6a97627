// The two ends a stream is read from and written to, sequentially and
// without seeking: network streams and memory buffers implement them.
#ifndef CRYPTO_ENGINE_COMMON_BYTE_STREAM_H_
#define CRYPTO_ENGINE_COMMON_BYTE_STREAM_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace cryptoengine {

class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // Reads at most out.size() bytes into `out` and returns how many; 0 means
  // the source has ended (and stays ended). An error is any failure other
  // than the end. REQUIRES: !out.empty()
  virtual Result<size_t> Read(std::span<uint8_t> out) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;

  // Writes all of `data`, or fails.
  virtual Status Write(std::span<const uint8_t> data) = 0;
};

// Reads until `out` is full or the source ends; the count is short of
// out.size() only when the source ended. Source errors pass through as they
// are.
Result<size_t> ReadFull(ByteSource& source, std::span<uint8_t> out);

// Reads a byte string that the caller keeps alive, in pieces of at most
// `max_piece` bytes per Read (to mimic a network peer).
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view data, size_t max_piece = SIZE_MAX)
      : data_(data), max_piece_(max_piece) {}
  // A temporary would be gone before the first Read.
  MemorySource(std::string&&, size_t = SIZE_MAX) = delete;
  Result<size_t> Read(std::span<uint8_t> out) override;

  // The bytes not read yet.
  size_t remaining() const { return data_.size(); }

 private:
  std::string_view data_;
  size_t max_piece_;
};

// Appends everything written to a string.
class StringSink final : public ByteSink {
 public:
  Status Write(std::span<const uint8_t> data) override;
  const std::string& data() const { return data_; }

 private:
  std::string data_;
};

}  // namespace cryptoengine

#endif  // CRYPTO_ENGINE_COMMON_BYTE_STREAM_H_
