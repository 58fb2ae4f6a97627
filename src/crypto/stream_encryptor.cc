/*
 * Drives the chunked stream format from a blocking source to a sink. Encryption reads full chunks
 * and pushes them into a StreamSealer; decryption gives the source to ReadStream with a
 * StreamOpener that holds one or more candidate keys. NewStreamEncryptor is the entry point that
 * validates the chunk size and key, and the error functions supply the sentinels that callers
 * match on.
 */
#include "crypto/stream_encryptor.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "crypto/stream_format.h"
#include "crypto/stream_opener.h"
#include "crypto/stream_sealer.h"

namespace cryptoengine::crypto {
using namespace stream_format;

Error ErrChunkSizeOutOfRange() {
  return Error::Sentinel(ErrKind::kChunkSizeOutOfRange,
                         "chunk size must be between 1KB and 1MB");
}
Error ErrUnsupportedStreamVersion() {
  return Error::Sentinel(ErrKind::kUnsupportedStreamVersion,
                         "unsupported stream version");
}
Error ErrTotalSizeRequired() {
  return Error::Sentinel(ErrKind::kTotalSizeRequired,
                         "total_size is required for v2 format");
}
Error ErrUnexpectedEndOfStream() {
  return Error::Sentinel(ErrKind::kUnexpectedEndOfStream,
                         "unexpected end of stream");
}
Error ErrChunkTooLarge() {
  return Error::Sentinel(ErrKind::kChunkTooLarge, "chunk exceeds maximum size");
}
Error ErrSizeMismatch() {
  return Error::Sentinel(ErrKind::kSizeMismatch,
                         "actual size does not match total_size");
}

Result<StreamEncryptor> NewStreamEncryptor(std::span<const uint8_t> key,
                                           int64_t chunk_size) {
  // Done before the range check, so 0 and -5 become 65536 while 1023 is still rejected.
  if (chunk_size <= 0) chunk_size = kDefaultChunkSize;
  if (!ChunkSizeInRange(chunk_size)) return Fail(ErrChunkSizeOutOfRange());
  auto gcm = AesGcm::New(key);
  if (!gcm) return Fail(gcm.error());
  // The range check caps the value at 1048576, so the cast to 32 bits loses nothing.
  return StreamEncryptor(std::move(*gcm), static_cast<uint32_t>(chunk_size));
}

Result<StreamResult> StreamEncryptor::EncryptStream(ByteSource& source,
                                                    ByteSink& sink,
                                                    int64_t total_size) const {
  Result<StreamSealer> sealer = StreamSealer::Start(*this, total_size, sink);
  if (!sealer) return Fail(sealer.error());
  auto buffer = NewBuffer(chunk_size_);
  while (!sealer->done()) {
    // ReadFull gathers short reads until the buffer is full or the source ends, so record sizes do
    // not depend on how the source delivers its bytes.
    auto n = ReadFull(source, std::span(buffer.get(), chunk_size_));
    if (!n) return Wrap("reading source", n.error());
    if (auto taken = sealer->Write(std::span(buffer.get(), *n), sink);
        !taken) {
      return Fail(taken.error());
    }
    // A short count means the source has ended. If it ends on a chunk boundary while the sealer
    // still wants data, the next pass reads 0 bytes, passes on an empty span and stops here.
    if (*n < chunk_size_) break;
  }
  return sealer->Close(sink);
}

Result<StreamResult> StreamEncryptor::DecryptStream(ByteSource& source,
                                                    ByteSink& sink) const {
  // A local pointer gives the span of one candidate something to point at; the index reported back
  // can only be 0 and is dropped.
  const StreamEncryptor* self = this;
  size_t opened_with = 0;
  return DecryptStreamWithFirstOf(std::span(&self, 1), source, sink,
                                  &opened_with);
}

Result<StreamResult> StreamEncryptor::DecryptStreamWithFirstOf(
    std::span<const StreamEncryptor* const> candidates, ByteSource& source,
    ByteSink& sink, size_t* opened_with) {
  *opened_with = 0;
  // The callback writes through the caller's pointer, which is sound because the opener ends with
  // this call. If no candidate opens the first chunk, the index keeps the 0 set above.
  StreamOpener opener({candidates.begin(), candidates.end()},
                      [opened_with](size_t k) { *opened_with = k; });
  return ReadStream(opener, source, sink);
}

}  // namespace cryptoengine::crypto
