// Seals a "v2" stream (see stream_encryptor.h) from plaintext handed over in
// pieces of any size, for callers that are given data rather than asking for
// it. Each chunk is sealed and written out as soon as it is complete, so a
// sealer holds at most one chunk; the bytes written are exactly those of
// StreamEncryptor::EncryptStream over the same plaintext.
//
// Not thread-safe; the encryptor must outlive the sealer.
#ifndef CRYPTO_ENGINE_CRYPTO_STREAM_SEALER_H_
#define CRYPTO_ENGINE_CRYPTO_STREAM_SEALER_H_

#include <cstdint>
#include <memory>
#include <span>

#include "common/byte_stream.h"
#include "common/error.h"
#include "crypto/fingerprint.h"
#include "crypto/stream_encryptor.h"

namespace cryptoengine::crypto {

class StreamSealer {
 public:
  // Begins a stream announcing `total_size` (negative: unknown) by writing
  // its header to `sink`. Failures: "generating nonce: %w", "writing
  // header: %w".
  static Result<StreamSealer> Start(const StreamEncryptor& encryptor,
                                    int64_t total_size, ByteSink& sink);

  StreamSealer(StreamSealer&&) = default;
  StreamSealer& operator=(StreamSealer&&) = default;

  // Takes plaintext from the front of `data`, writing each chunk to `sink`
  // as it fills. With a known size, the chunk that size calls for last ends
  // the stream: the bytes after it are not taken, so fewer than
  // `data.size()` are taken only once done(). Failures: "writing chunk
  // size: %w", "writing chunk: %w", or the cipher's.
  Result<size_t> Write(std::span<const uint8_t> data, ByteSink& sink);

  // The end of the plaintext: seals what is held (a stream of no bytes gets
  // one empty chunk, flagged last) and gives the stream's result. Failures:
  // as Write, and "writing empty chunk size: %w", "writing empty chunk: %w".
  // Call once.
  Result<StreamResult> Close(ByteSink& sink);

  // Whether the last chunk a known size calls for has been sealed.
  bool done() const { return done_; }

  // Plaintext bytes sealed so far.
  int64_t sealed_bytes() const { return sealed_bytes_; }

 private:
  StreamSealer(const StreamEncryptor& encryptor, StreamHeader header);

  // Seals `plaintext` as the next chunk into the buffer and writes it.
  Status SealChunk(std::span<const uint8_t> plaintext, bool last,
                   ByteSink& sink);

  const AesGcm* gcm_;
  StreamHeader header_;
  int64_t chunks_;  // -1: unknown size
  std::unique_ptr<uint8_t[]> buffer_;  // one chunk and its tag
  size_t held_ = 0;                    // plaintext bytes in buffer_
  uint64_t index_ = 0;                 // of the next chunk
  int64_t sealed_bytes_ = 0;
  Fingerprinter fingerprint_;
  bool done_ = false;
};

}  // namespace cryptoengine::crypto

#endif  // CRYPTO_ENGINE_CRYPTO_STREAM_SEALER_H_
