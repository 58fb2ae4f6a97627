/*
 * Encrypts plaintext into a header followed by records of a 4-byte length and a sealed chunk.
 * Start writes the header and only then creates the sealer; Write cuts the input into full chunks,
 * and Close seals the remainder. Both pass chunks to SealChunk, which advances index_, the source
 * of each chunk's nonce and associated data. buffer_ serves both to gather plaintext and to
 * receive sealed output, so held_ must return to 0 after each seal.
 */
#include "crypto/stream_sealer.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "crypto/random_nonce.h"
#include "crypto/stream_format.h"

namespace cryptoengine::crypto {

using namespace stream_format;

Result<StreamSealer> StreamSealer::Start(const StreamEncryptor& encryptor,
                                         int64_t total_size, ByteSink& sink) {
  StreamHeader header;
  header.ChunkSize = encryptor.chunk_size();
  header.TotalSize = total_size;
  // Chunk nonces are derived from this one, and GCM requires that a nonce never repeats under the
  // same key, so every stream draws its own.
  if (auto s = RandomNonce(header.FileNonce); !s) {
    return Wrap("generating nonce", s.error());
  }
  std::array<uint8_t, kStreamHeaderSize> bytes;
  bytes[0] = header.Version;
  PutBigEndian(header.ChunkSize, std::span(bytes).subspan(1, 4));
  std::copy(header.FileNonce.begin(), header.FileNonce.end(),
            bytes.begin() + 5);
  // A negative size is stored in two's complement, so -1 becomes eight 0xFF bytes.
  PutBigEndian(static_cast<uint64_t>(header.TotalSize),
               std::span(bytes).subspan(17, 8));
  if (auto s = sink.Write(bytes); !s) return Wrap("writing header", s.error());
  return StreamSealer(encryptor, header);
}

StreamSealer::StreamSealer(const StreamEncryptor& encryptor,
                           StreamHeader header)
    : gcm_(&encryptor.gcm_),
      header_(header),
      chunks_(ChunkCount(header.TotalSize, header.ChunkSize)),
      buffer_(NewBuffer(size_t{header.ChunkSize} + kTagSize)) {}

Result<size_t> StreamSealer::Write(std::span<const uint8_t> data,
                                   ByteSink& sink) {
  const size_t chunk_size = header_.ChunkSize;
  size_t taken = 0;
  while (!done_ && taken < data.size()) {
    std::span<const uint8_t> rest = data.subspan(taken);
    std::span<const uint8_t> plaintext;
    size_t consumed = 0;
    if (held_ == 0 && rest.size() >= chunk_size) {
      plaintext = rest.first(chunk_size);  // sealed straight from `data`
      consumed = chunk_size;
    } else {
      // With a chunk size of 4, 3 bytes held and 6 arriving, 1 byte completes the buffer, the next
      // 4 are sealed straight from the input and the last 1 is held.
      consumed = std::min(rest.size(), chunk_size - held_);
      std::memcpy(buffer_.get() + held_, rest.data(), consumed);
      held_ += consumed;
      // The chunk is still short, so all of the input was consumed and the count equals
      // data.size().
      if (held_ < chunk_size) return taken + consumed;
      plaintext = std::span(buffer_.get(), chunk_size);
    }
    // A full chunk is the last one only when a known size says so: with an
    // unknown size the end of the plaintext is not known yet.
    const bool last =
        chunks_ >= 0 && index_ == static_cast<uint64_t>(chunks_ - 1);
    if (Status s = SealChunk(plaintext, last, sink); !s) return Fail(s.error());
    taken += consumed;
    held_ = 0;
    done_ = last;
  }
  return taken;
}

Result<StreamResult> StreamSealer::Close(ByteSink& sink) {
  if (!done_ && held_ > 0) {
    // With a known size, a partial chunk is flagged last only at the final index; plaintext that
    // stops earlier is sealed with the flag unset.
    const bool last =
        chunks_ < 0 || index_ == static_cast<uint64_t>(chunks_ - 1);
    if (Status s = SealChunk(std::span(buffer_.get(), held_), last, sink); !s) {
      return Fail(s.error());
    }
    held_ = 0;
  } else if (!done_ && index_ == 0) {
    // No plaintext at all: one empty chunk, flagged last.
    if (auto s = gcm_->Seal(header_.FileNonce, ChunkAad(0, true), {},
                            buffer_.get());
        !s) {
      return Fail(s.error());
    }
    // An empty chunk seals to its tag alone, so the length is kTagSize. The file nonce itself was
    // used because XOR with index 0 leaves it unchanged.
    std::array<uint8_t, kLengthSize> length;
    PutBigEndian(kTagSize, length);
    if (auto s = sink.Write(length); !s) {
      return Wrap("writing empty chunk size", s.error());
    }
    if (auto s = sink.Write(std::span(buffer_.get(), kTagSize)); !s) {
      return Wrap("writing empty chunk", s.error());
    }
  }
  done_ = true;
  return StreamResult{header_, fingerprint_.Finish(), sealed_bytes_};
}

Status StreamSealer::SealChunk(std::span<const uint8_t> plaintext, bool last,
                               ByteSink& sink) {
  // Must run before Seal: a gathered chunk lies in buffer_, which Seal overwrites with the sealed
  // bytes.
  fingerprint_.Update(plaintext);
  if (auto s = gcm_->Seal(ChunkNonce(header_.FileNonce, index_),
                          ChunkAad(index_, last), plaintext, buffer_.get());
      !s) {
    return s;
  }
  std::array<uint8_t, kLengthSize> length;
  // The length covers the tag too, matching what StreamOpener compares with its limit.
  PutBigEndian(plaintext.size() + kTagSize, length);
  if (auto s = sink.Write(length); !s) {
    return Wrap("writing chunk size", s.error());
  }
  if (auto s = sink.Write(std::span(buffer_.get(), plaintext.size() + kTagSize));
      !s) {
    return Wrap("writing chunk", s.error());
  }
  // Moves on only after both writes succeed, giving the next chunk a different nonce.
  ++index_;
  sealed_bytes_ += static_cast<int64_t>(plaintext.size());
  return {};
}

}  // namespace cryptoengine::crypto
