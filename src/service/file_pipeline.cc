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

}  // namespace

Result<crypto::StreamResult> EncryptExactly(const crypto::Scrambler& scrambler,
                                            ByteSource& source, ByteSink& sink,
                                            int64_t total_size,
                                            int64_t chunk_size) {
  Result<crypto::StreamResult> result = scrambler.EncryptStreamWithChunkSize(
      source, sink, total_size, chunk_size);
  // A negative size announces none: the encryptor has read to the end.
  if (!result || total_size < 0) return result;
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
