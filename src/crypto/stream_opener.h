// Opens a "v2" stream (see stream_encryptor.h) handed over in pieces of any
// size, for callers that are given data rather than asking for it. Each
// chunk's plaintext is written out as soon as the chunk is authenticated, so
// an opener holds at most one chunk; what it writes and how it fails are
// exactly what StreamEncryptor::DecryptStreamWithFirstOf gives for the same
// bytes.
//
// Not thread-safe; the candidate keys must outlive the opener.
#ifndef CRYPTO_ENGINE_CRYPTO_STREAM_OPENER_H_
#define CRYPTO_ENGINE_CRYPTO_STREAM_OPENER_H_

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "common/byte_stream.h"
#include "common/error.h"
#include "crypto/fingerprint.h"
#include "crypto/stream_encryptor.h"

namespace cryptoengine::crypto {

class StreamOpener {
 public:
  // Opens with the first of `candidates` that authenticates chunk 0;
  // `on_opened(i)`, when given, runs once with the index of that key.
  // REQUIRES: `candidates` is not empty.
  explicit StreamOpener(std::vector<const StreamEncryptor*> candidates,
                        std::function<void(size_t)> on_opened = {});
  // Opens with `key` alone, which the opener keeps.
  explicit StreamOpener(StreamEncryptor key);

  StreamOpener(StreamOpener&&) = default;
  StreamOpener& operator=(StreamOpener&&) = default;

  // Takes stream bytes from the front of `data`, writing each chunk's
  // plaintext to `sink` once it is authenticated. Bytes after the last
  // record are not taken, so fewer than `data.size()` are taken only once
  // done(). Failures as DecryptStream's, but those of reading (the end of
  // the bytes is Close's).
  Result<size_t> Write(std::span<const uint8_t> data, ByteSink& sink);

  // The end of the bytes: the stream's result when its last record was
  // read, otherwise the failure DecryptStream gives for a source that ends
  // here ("reading header: EOF", ErrUnexpectedEndOfStream, ...).
  Result<StreamResult> Close();

  bool done() const { return state_ == State::kDone; }

  // How many more bytes the current field needs (0 once done), so that a
  // reader never takes bytes past the stream's end.
  size_t wanted() const;

  // The step reading is in: "reading header", "reading chunk size" or
  // "reading chunk", the context of a failure of the source itself.
  std::string_view reading() const;

 private:
  enum class State { kHeader, kLength, kBody, kDone };

  // REQUIRES: the header has all its bytes.
  Status StartRecords();
  // Opens `sealed`, the whole of chunk index_, into buffer_ (in place when
  // `sealed` is there already) and writes its plaintext.
  Status OpenChunk(std::span<const uint8_t> sealed, ByteSink& sink);

  std::unique_ptr<StreamEncryptor> owned_;  // the single key, when kept
  std::vector<const StreamEncryptor*> candidates_;
  std::function<void(size_t)> on_opened_;
  const AesGcm* gcm_ = nullptr;  // the key that opened chunk 0

  State state_ = State::kHeader;
  std::array<uint8_t, kStreamHeaderSize> header_bytes_{};
  std::array<uint8_t, 4> length_bytes_{};
  size_t held_ = 0;  // bytes of the current field received
  StreamHeader header_;
  uint64_t last_index_ = 0;
  size_t max_sealed_ = 0;
  size_t sealed_size_ = 0;  // of the current record
  std::unique_ptr<uint8_t[]> buffer_;
  std::unique_ptr<uint8_t[]> trial_;  // chunk 0 with several candidates
  uint64_t index_ = 0;
  int64_t total_ = 0;
  Fingerprinter fingerprint_;
};

// Feeds `opener` from `source` until the stream's end, reading no byte past
// its last record, and gives Close's outcome; a failure of the source is
// wrapped with the step it interrupted ("reading chunk: %w").
Result<StreamResult> ReadStream(StreamOpener& opener, ByteSource& source,
                                ByteSink& sink);

}  // namespace cryptoengine::crypto

#endif  // CRYPTO_ENGINE_CRYPTO_STREAM_OPENER_H_
