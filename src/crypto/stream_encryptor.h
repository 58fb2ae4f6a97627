// The chunked "v2" stream format: files sealed piece by piece so that
// neither side holds a whole file.
//
// Layout (integers big-endian): a 25-byte header (Version u8 = 1,
// ChunkSize u32, FileNonce 12 bytes, TotalSize i64), then one record per
// chunk i = 0, 1, ...: a u32 sealed length and the AES-256-GCM ciphertext of
// the chunk followed by its tag. Chunk i is sealed under FileNonce with
// bytes 4..11 XORed with i (u64), and with associated data i (u64) followed
// by 0x01 for the last chunk and 0x00 otherwise. A file of TotalSize bytes
// has ceil(TotalSize / ChunkSize) chunks, and an empty file one empty chunk.
// Nothing follows the last record.
//
// A StreamEncryptor is immutable and may serve any number of streams at
// once; each call runs on the calling thread, blocks on its source and sink,
// and holds one chunk in memory whatever the size of the file. For data that
// arrives in pieces, StreamSealer and StreamOpener do the same work without
// asking a source for it.
#ifndef CRYPTO_ENGINE_CRYPTO_STREAM_ENCRYPTOR_H_
#define CRYPTO_ENGINE_CRYPTO_STREAM_ENCRYPTOR_H_

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "common/byte_stream.h"
#include "common/error.h"
#include "crypto/aes_gcm.h"

namespace cryptoengine::crypto {

inline constexpr int64_t kDefaultChunkSize = 65536;
inline constexpr int64_t kMinChunkSize = 1024;
inline constexpr int64_t kMaxChunkSize = 1048576;
inline constexpr size_t kStreamHeaderSize = 25;
inline constexpr uint8_t kStreamVersion = 1;

// Sentinels, matched with Error::Is through any wrapping.
Error ErrChunkSizeOutOfRange();  // "chunk size must be between 1KB and 1MB"
Error ErrUnsupportedStreamVersion();  // "unsupported stream version"
Error ErrTotalSizeRequired();         // "total_size is required for v2 format"
Error ErrUnexpectedEndOfStream();     // "unexpected end of stream"
Error ErrChunkTooLarge();             // "chunk exceeds maximum size"
Error ErrSizeMismatch();              // "actual size does not match total_size"

struct StreamHeader {
  uint8_t Version = kStreamVersion;
  uint32_t ChunkSize = 0;
  std::array<uint8_t, 12> FileNonce{};
  int64_t TotalSize = 0;
};

struct StreamResult {
  StreamHeader Header;
  std::string Fingerprint;  // of the plaintext; see crypto/fingerprint.h
  int64_t BytesRead = 0;    // plaintext bytes sealed, or written out
};

class StreamEncryptor {
 public:
  // Writes a whole stream of the plaintext in `source` to `sink`, announcing
  // `total_size` (written as given; negative means unknown). With a known
  // size it stops after the last chunk that size calls for, leaving further
  // source bytes unread, and does not check that the source held that many.
  // Failures: "generating nonce: %w", "writing header: %w", "reading
  // source: %w", "writing chunk size: %w", "writing chunk: %w", "writing
  // empty chunk size: %w", "writing empty chunk: %w". What was written stays.
  Result<StreamResult> EncryptStream(ByteSource& source, ByteSink& sink,
                                     int64_t total_size) const;

  // Reads a stream from `source` and writes its plaintext to `sink`, each
  // chunk as soon as it is authenticated, using the header's chunk size.
  // Bytes after the last record are not read. Failures: "reading header:
  // %w", ErrUnsupportedStreamVersion ("%w: <version>"),
  // ErrChunkSizeOutOfRange, ErrTotalSizeRequired, ErrUnexpectedEndOfStream,
  // "reading chunk size: %w", ErrChunkTooLarge ("%w: <length> > <limit>"),
  // "reading chunk: %w", "decrypting chunk <i>: %w", "writing decrypted:
  // %w", ErrSizeMismatch ("%w: expected <total>, got <actual>").
  Result<StreamResult> DecryptStream(ByteSource& source, ByteSink& sink) const;

  // DecryptStream with a choice of keys: the first chunk is tried with each
  // of `candidates` in order, the first that authenticates it opens the
  // whole stream, and its index goes to `*opened_with`. When none does, the
  // failure is the one the first candidate gave. With one candidate this is
  // exactly its DecryptStream. REQUIRES: `candidates` is not empty.
  static Result<StreamResult> DecryptStreamWithFirstOf(
      std::span<const StreamEncryptor* const> candidates, ByteSource& source,
      ByteSink& sink, size_t* opened_with);

  uint32_t chunk_size() const { return chunk_size_; }

 private:
  friend class StreamSealer;
  friend class StreamOpener;
  friend Result<StreamEncryptor> NewStreamEncryptor(
      std::span<const uint8_t> key, int64_t chunk_size);
  StreamEncryptor(AesGcm gcm, uint32_t chunk_size)
      : gcm_(std::move(gcm)), chunk_size_(chunk_size) {}

  AesGcm gcm_;
  uint32_t chunk_size_;
};

// A chunk size of 0 or less means kDefaultChunkSize. Fails with
// ErrChunkSizeOutOfRange outside kMinChunkSize..kMaxChunkSize, and as
// AesGcm::New does for a bad key.
Result<StreamEncryptor> NewStreamEncryptor(std::span<const uint8_t> key,
                                           int64_t chunk_size);

}  // namespace cryptoengine::crypto

#endif  // CRYPTO_ENGINE_CRYPTO_STREAM_ENCRYPTOR_H_
