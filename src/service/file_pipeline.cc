#include "service/file_pipeline.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "crypto/stream_encryptor.h"

namespace cryptoengine::service {

PipelineOutput::~PipelineOutput() {
  reader_->Close();
  if (task_.joinable()) task_.join();
}

namespace {

Error SizeMismatch(int64_t expected, std::string_view got) {
  const Error base = crypto::ErrSizeMismatch();
  return Error(fmt::format("{}: expected {}, got {}", base.message(), expected,
                           got))
      .WithKindsOf(base);
}

// Gathers small writes with the next one, so that a chunk's length and its
// sealed bytes leave in one write. Holds at most `capacity` bytes.
class GatheringSink final : public ByteSink {
 public:
  GatheringSink(ByteSink& sink, size_t capacity) : sink_(sink) {
    buffer_.reserve(capacity);
  }

  Status Write(std::span<const uint8_t> data) override {
    if (buffer_.size() + data.size() > buffer_.capacity()) {
      if (Status s = Flush(); !s) return s;
      if (data.size() > buffer_.capacity()) return sink_.Write(data);
    }
    buffer_.insert(buffer_.end(), data.begin(), data.end());
    return {};
  }

  // Writes out what is gathered.
  Status Flush() {
    if (buffer_.empty()) return {};
    Status s = sink_.Write(buffer_);
    buffer_.clear();
    return s;
  }

 private:
  ByteSink& sink_;
  std::vector<uint8_t> buffer_;
};

}  // namespace

Result<crypto::StreamResult> EncryptExactly(const crypto::Scrambler& scrambler,
                                            ByteSource& source, ByteSink& sink,
                                            int64_t total_size,
                                            int64_t chunk_size) {
  Result<crypto::StreamResult> result = scrambler.EncryptStreamWithChunkSize(
      source, sink, total_size, chunk_size);
  if (!result) return result;
  if (result->BytesRead != total_size) {
    return Fail(SizeMismatch(total_size, fmt::format("{}", result->BytesRead)));
  }
  // The encryptor stops after the last chunk the announcement calls for;
  // anything after it would be lost from the stored file.
  std::array<uint8_t, 1> probe;
  Result<size_t> more = source.Read(probe);
  if (!more) return Wrap("reading source", more.error());
  if (*more > 0) {
    return Fail(
        SizeMismatch(total_size, fmt::format("at least {}", total_size + 1)));
  }
  return result;
}

}  // namespace cryptoengine::service
