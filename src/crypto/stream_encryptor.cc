#include "crypto/stream_encryptor.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "crypto/fingerprint.h"
#include "crypto/random_nonce.h"

namespace cryptoengine::crypto {
namespace {

constexpr size_t kTagSize = AesGcm::kTagSize;
using Nonce = std::array<uint8_t, AesGcm::kNonceSize>;

void PutBigEndian(uint64_t v, std::span<uint8_t> out) {
  for (size_t k = out.size(); k-- > 0; v >>= 8)
    out[k] = static_cast<uint8_t>(v);
}

uint64_t GetBigEndian(std::span<const uint8_t> in) {
  uint64_t v = 0;
  for (uint8_t b : in) v = v << 8 | b;
  return v;
}

Nonce ChunkNonce(const Nonce& file_nonce, uint64_t index) {
  Nonce nonce = file_nonce;
  for (size_t k = 0; k < 8; ++k) {
    nonce[4 + k] ^= static_cast<uint8_t>(index >> (56 - 8 * k));
  }
  return nonce;
}

std::array<uint8_t, 9> ChunkAad(uint64_t index, bool last) {
  std::array<uint8_t, 9> aad;
  PutBigEndian(index, std::span(aad).first(8));
  aad[8] = last ? 0x01 : 0x00;
  return aad;
}

// The number of chunks a stream of `total_size` bytes has, or -1 when the
// size is unknown (negative).
int64_t ChunkCount(int64_t total_size, uint32_t chunk_size) {
  if (total_size < 0) return -1;
  if (total_size == 0) return 1;
  return total_size / chunk_size + (total_size % chunk_size != 0 ? 1 : 0);
}

bool ChunkSizeInRange(int64_t chunk_size) {
  return chunk_size >= kMinChunkSize && chunk_size <= kMaxChunkSize;
}

Status WriteHeader(ByteSink& sink, const StreamHeader& h) {
  std::array<uint8_t, kStreamHeaderSize> bytes;
  bytes[0] = h.Version;
  PutBigEndian(h.ChunkSize, std::span(bytes).subspan(1, 4));
  std::copy(h.FileNonce.begin(), h.FileNonce.end(), bytes.begin() + 5);
  PutBigEndian(static_cast<uint64_t>(h.TotalSize),
               std::span(bytes).subspan(17, 8));
  return sink.Write(bytes);
}

// Reads the header one field after the other, so that a stream cut at a
// field boundary reports "EOF" and one cut inside a field "unexpected EOF".
Result<StreamHeader> ReadHeader(ByteSource& source) {
  StreamHeader h;
  std::array<uint8_t, 8> field;
  if (auto s = ReadExactly(source, std::span(&h.Version, 1)); !s) {
    return Fail(s.error());
  }
  if (auto s = ReadExactly(source, std::span(field).first(4)); !s) {
    return Fail(s.error());
  }
  h.ChunkSize = static_cast<uint32_t>(GetBigEndian(std::span(field).first(4)));
  if (auto s = ReadExactly(source, h.FileNonce); !s) return Fail(s.error());
  if (auto s = ReadExactly(source, field); !s) return Fail(s.error());
  h.TotalSize = static_cast<int64_t>(GetBigEndian(field));
  return h;
}

// A buffer of `size` bytes left uninitialised: it is always written first.
std::unique_ptr<uint8_t[]> NewBuffer(size_t size) {
  return std::make_unique_for_overwrite<uint8_t[]>(size);
}

}  // namespace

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
  if (chunk_size <= 0) chunk_size = kDefaultChunkSize;
  if (!ChunkSizeInRange(chunk_size)) return Fail(ErrChunkSizeOutOfRange());
  auto gcm = AesGcm::New(key);
  if (!gcm) return Fail(gcm.error());
  return StreamEncryptor(std::move(*gcm), static_cast<uint32_t>(chunk_size));
}

Result<StreamResult> StreamEncryptor::EncryptStream(ByteSource& source,
                                                    ByteSink& sink,
                                                    int64_t total_size) const {
  StreamHeader header;
  header.ChunkSize = chunk_size_;
  header.TotalSize = total_size;
  if (auto s = RandomNonce(header.FileNonce); !s) {
    return Wrap("generating nonce", s.error());
  }
  if (auto s = WriteHeader(sink, header); !s) {
    return Wrap("writing header", s.error());
  }

  Fingerprinter fingerprint;
  const int64_t chunks = ChunkCount(total_size, chunk_size_);
  // One buffer serves every chunk: plaintext in, sealed in place.
  auto buffer = NewBuffer(chunk_size_ + kTagSize);
  std::array<uint8_t, 4> length;
  int64_t bytes_read = 0;
  for (uint64_t i = 0;; ++i) {
    auto n = ReadFull(source, std::span(buffer.get(), chunk_size_));
    if (!n) return Wrap("reading source", n.error());
    const bool ended = *n < chunk_size_;
    if (*n > 0) {
      std::span<uint8_t> plaintext(buffer.get(), *n);
      fingerprint.Update(plaintext);
      const bool last =
          chunks < 0 ? ended : i == static_cast<uint64_t>(chunks - 1);
      if (auto s = gcm_.Seal(ChunkNonce(header.FileNonce, i), ChunkAad(i, last),
                             plaintext, buffer.get());
          !s) {
        return Fail(s.error());
      }
      PutBigEndian(*n + kTagSize, length);
      if (auto s = sink.Write(length); !s) {
        return Wrap("writing chunk size", s.error());
      }
      if (auto s = sink.Write(std::span(buffer.get(), *n + kTagSize)); !s) {
        return Wrap("writing chunk", s.error());
      }
      bytes_read += static_cast<int64_t>(*n);
      if (last) break;
    }
    if (ended) {
      if (i == 0 && *n == 0) {  // empty source: one empty chunk, flagged last
        if (auto s = gcm_.Seal(header.FileNonce, ChunkAad(0, true), {},
                               buffer.get());
            !s) {
          return Fail(s.error());
        }
        PutBigEndian(kTagSize, length);
        if (auto s = sink.Write(length); !s) {
          return Wrap("writing empty chunk size", s.error());
        }
        if (auto s = sink.Write(std::span(buffer.get(), kTagSize)); !s) {
          return Wrap("writing empty chunk", s.error());
        }
      }
      break;
    }
  }
  return StreamResult{header, fingerprint.Finish(), bytes_read};
}

Result<StreamResult> StreamEncryptor::DecryptStream(ByteSource& source,
                                                    ByteSink& sink) const {
  const StreamEncryptor* self = this;
  size_t opened_with = 0;
  return DecryptStreamWithFirstOf(std::span(&self, 1), source, sink,
                                  &opened_with);
}

Result<StreamResult> StreamEncryptor::DecryptStreamWithFirstOf(
    std::span<const StreamEncryptor* const> candidates, ByteSource& source,
    ByteSink& sink, size_t* opened_with) {
  auto header = ReadHeader(source);
  if (!header) return Wrap("reading header", header.error());
  if (header->Version != kStreamVersion) {
    Error base = ErrUnsupportedStreamVersion();
    return Fail(Error(fmt::format("{}: {}", base.message(), header->Version))
                    .WithKindsOf(base));
  }
  if (!ChunkSizeInRange(header->ChunkSize)) {
    return Fail(ErrChunkSizeOutOfRange());
  }
  if (header->TotalSize < 0) return Fail(ErrTotalSizeRequired());

  const uint64_t last_index =
      static_cast<uint64_t>(ChunkCount(header->TotalSize, header->ChunkSize)) -
      1;
  const size_t max_sealed = size_t{header->ChunkSize} + kTagSize;
  Fingerprinter fingerprint;
  // One buffer serves every chunk: sealed in, opened in place. Trying
  // several keys on the first chunk needs its sealed bytes intact, so those
  // attempts open into a second buffer.
  auto buffer = NewBuffer(max_sealed);
  std::unique_ptr<uint8_t[]> trial;
  if (candidates.size() > 1) trial = NewBuffer(max_sealed);
  const AesGcm* gcm = &candidates.front()->gcm_;
  *opened_with = 0;
  std::array<uint8_t, 4> length;
  int64_t total = 0;
  for (uint64_t i = 0;; ++i) {
    auto got = ReadFull(source, length);
    if (!got) return Wrap("reading chunk size", got.error());
    if (*got == 0) return Fail(ErrUnexpectedEndOfStream());
    if (*got < length.size()) {
      return Fail(Error("reading chunk size: unexpected EOF"));
    }
    const uint64_t sealed_size = GetBigEndian(length);
    if (sealed_size > max_sealed) {
      Error base = ErrChunkTooLarge();
      return Fail(Error(fmt::format("{}: {} > {}", base.message(), sealed_size,
                                    max_sealed))
                      .WithKindsOf(base));
    }
    std::span<uint8_t> sealed(buffer.get(), sealed_size);
    if (auto s = ReadExactly(source, sealed); !s) {
      return Wrap("reading chunk", s.error());
    }
    const auto nonce = ChunkNonce(header->FileNonce, i);
    const auto aad = ChunkAad(i, i == last_index);
    if (i == 0 && trial) {
      Status first = gcm->Open(nonce, aad, sealed, trial.get());
      for (size_t k = 1; !first && k < candidates.size(); ++k) {
        if (candidates[k]->gcm_.Open(nonce, aad, sealed, trial.get())) {
          gcm = &candidates[k]->gcm_;
          *opened_with = k;
          first = Status();
        }
      }
      if (!first) return Wrap("decrypting chunk 0", first.error());
      std::copy_n(trial.get(),
                  sealed.size() - std::min(sealed.size(), kTagSize),
                  buffer.get());
    } else if (auto s = gcm->Open(nonce, aad, sealed, buffer.get()); !s) {
      return Wrap(fmt::format("decrypting chunk {}", i), s.error());
    }
    if (sealed_size > kTagSize) {
      std::span<const uint8_t> plaintext(buffer.get(), sealed_size - kTagSize);
      fingerprint.Update(plaintext);
      if (auto s = sink.Write(plaintext); !s) {
        return Wrap("writing decrypted", s.error());
      }
      total += static_cast<int64_t>(plaintext.size());
    }
    if (i == last_index) {
      if (total != header->TotalSize) {
        Error base = ErrSizeMismatch();
        return Fail(Error(fmt::format("{}: expected {}, got {}", base.message(),
                                      header->TotalSize, total))
                        .WithKindsOf(base));
      }
      return StreamResult{*header, fingerprint.Finish(), total};
    }
  }
}

}  // namespace cryptoengine::crypto
