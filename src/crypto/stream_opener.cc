/*
 * Decrypts a chunked stream as a state machine fed with bytes: a fixed-size header, then records
 * of a 4-byte length and a sealed chunk, until the chunk count worked out from the header is
 * reached. Write gathers each field across calls and hands it to StartRecords, the length check or
 * OpenChunk, which move state_ on. held_ counts the bytes of the field in progress and must be 0
 * when a field begins. Close turns the state in which the bytes ended into a result or an error,
 * and ReadStream drives it all from a source.
 */
#include "crypto/stream_opener.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "crypto/stream_format.h"

namespace cryptoengine::crypto {

using namespace stream_format;

namespace {

// Where the header's fields begin: a stream cut at one of these reports
// "EOF", one cut inside a field "unexpected EOF".
bool AtHeaderField(size_t offset) {
  // Version is at 0, ChunkSize at 1, FileNonce at 5 and TotalSize at 17, the offsets StartRecords
  // reads. A stream of 5 bytes thus ends in "EOF", one of 6 in "unexpected EOF".
  return offset == 0 || offset == 1 || offset == 5 || offset == 17;
}

Error Describe(Error base, const std::string& detail) {
  return Error(fmt::format("{}: {}", base.message(), detail))
      .WithKindsOf(base);
}

}  // namespace

StreamOpener::StreamOpener(std::vector<const StreamEncryptor*> candidates,
                           std::function<void(size_t)> on_opened)
    : candidates_(std::move(candidates)), on_opened_(std::move(on_opened)) {}

// owned_ is declared before candidates_, so it is set when its pointer is taken. The key lives on
// the heap, so that pointer stays valid when the opener is moved.
StreamOpener::StreamOpener(StreamEncryptor key)
    : owned_(std::make_unique<StreamEncryptor>(std::move(key))),
      candidates_{owned_.get()} {}

size_t StreamOpener::wanted() const {
  switch (state_) {
    case State::kHeader:
      return kStreamHeaderSize - held_;
    case State::kLength:
      return kLengthSize - held_;
    case State::kBody:
      return sealed_size_ - held_;
    case State::kDone:
      return 0;
  }
  return 0;
}

std::string_view StreamOpener::reading() const {
  switch (state_) {
    case State::kHeader:
      return "reading header";
    case State::kLength:
      return "reading chunk size";
    default:
      return "reading chunk";
  }
}

Result<size_t> StreamOpener::Write(std::span<const uint8_t> data,
                                   ByteSink& sink) {
  size_t taken = 0;
  while (state_ != State::kDone) {
    std::span<const uint8_t> rest = data.subspan(taken);
    const size_t need = wanted();
    // A record already begun in buffer_ must be completed there, hence held_ == 0. A record of
    // length 0 also passes, even with no input left.
    if (state_ == State::kBody && held_ == 0 && rest.size() >= need) {
      // The whole record is at hand: opened straight from `data`.
      if (Status s = OpenChunk(rest.first(need), sink); !s) {
        return Fail(s.error());
      }
      taken += need;
      continue;
    }
    if (rest.empty() && need > 0) break;
    const size_t n = std::min(rest.size(), need);
    uint8_t* field = state_ == State::kHeader   ? header_bytes_.data()
                     : state_ == State::kLength ? length_bytes_.data()
                                                : buffer_.get();
    std::memcpy(field + held_, rest.data(), n);
    held_ += n;
    taken += n;
    // The input ran out inside the field; held_ keeps the progress for the next Write.
    if (n < need) break;
    held_ = 0;
    switch (state_) {
      case State::kHeader:
        if (Status s = StartRecords(); !s) return Fail(s.error());
        break;
      case State::kLength: {
        sealed_size_ = GetBigEndian(length_bytes_);
        // buffer_ holds max_sealed_ bytes, so this check must come before any of the record is
        // copied into it.
        if (sealed_size_ > max_sealed_) {
          return Fail(Describe(
              ErrChunkTooLarge(),
              fmt::format("{} > {}", sealed_size_, max_sealed_)));
        }
        state_ = State::kBody;
        break;
      }
      case State::kBody:
        if (Status s = OpenChunk(std::span(buffer_.get(), sealed_size_), sink);
            !s) {
          return Fail(s.error());
        }
        break;
      case State::kDone:
        break;
    }
  }
  return taken;
}

Result<StreamResult> StreamOpener::Close() {
  switch (state_) {
    case State::kHeader:
      return Wrap("reading header",
                  Error(AtHeaderField(held_) ? "EOF" : "unexpected EOF"));
    case State::kLength:
      // Ending exactly between records is still a failure, because the last record would have led
      // to kDone.
      if (held_ == 0) return Fail(ErrUnexpectedEndOfStream());
      return Fail(Error("reading chunk size: unexpected EOF"));
    case State::kBody:
      return Wrap("reading chunk",
                  Error(held_ == 0 ? "EOF" : "unexpected EOF"));
    case State::kDone:
      break;
  }
  return StreamResult{header_, fingerprint_.Finish(), total_};
}

Status StreamOpener::StartRecords() {
  const std::span<const uint8_t> h(header_bytes_);
  header_.Version = h[0];
  header_.ChunkSize = static_cast<uint32_t>(GetBigEndian(h.subspan(1, 4)));
  std::copy_n(h.begin() + 5, header_.FileNonce.size(),
              header_.FileNonce.begin());
  // A value with the top bit set turns negative here and is refused below, which includes the
  // eight 0xFF bytes StreamSealer writes for a size of -1.
  header_.TotalSize = static_cast<int64_t>(GetBigEndian(h.subspan(17, 8)));
  if (header_.Version != kStreamVersion) {
    return Fail(Describe(ErrUnsupportedStreamVersion(),
                         fmt::format("{}", header_.Version)));
  }
  // Must precede the allocations below, whose size comes from this field.
  if (!ChunkSizeInRange(header_.ChunkSize)) {
    return Fail(ErrChunkSizeOutOfRange());
  }
  if (header_.TotalSize < 0) return Fail(ErrTotalSizeRequired());
  // ChunkCount gives at least 1 for a size that is not negative, so the subtraction cannot wrap. A
  // size of 2 * ChunkSize + 1 gives 3 chunks and last_index_ 2; a size of 0 gives last_index_ 0.
  last_index_ = static_cast<uint64_t>(
                    ChunkCount(header_.TotalSize, header_.ChunkSize)) -
                1;
  max_sealed_ = size_t{header_.ChunkSize} + kTagSize;
  buffer_ = NewBuffer(max_sealed_);
  // Trying several keys on the first chunk needs its sealed bytes intact,
  // so those attempts open into a second buffer.
  if (candidates_.size() > 1) trial_ = NewBuffer(max_sealed_);
  state_ = State::kLength;
  return {};
}

Status StreamOpener::OpenChunk(std::span<const uint8_t> sealed,
                               ByteSink& sink) {
  const Nonce nonce = ChunkNonce(header_.FileNonce, index_);
  // The index and the last flag are authenticated with the chunk, so one that was moved, or sealed
  // with the other flag, does not open.
  const auto aad = ChunkAad(index_, index_ == last_index_);
  if (index_ == 0) {
    size_t opened_with = 0;
    const AesGcm* gcm = &candidates_.front()->gcm_;
    if (trial_) {
      // first keeps the error of candidate 0 until some key succeeds, so when all fail that error
      // is the one reported.
      Status first = gcm->Open(nonce, aad, sealed, trial_.get());
      for (size_t k = 1; !first && k < candidates_.size(); ++k) {
        if (candidates_[k]->gcm_.Open(nonce, aad, sealed, trial_.get())) {
          gcm = &candidates_[k]->gcm_;
          opened_with = k;
          first = Status();
        }
      }
      if (!first) return Wrap("decrypting chunk 0", first.error());
      // The code below reads plaintext from buffer_. For a record shorter than the tag, the min
      // makes the count 0 instead of letting it wrap.
      std::copy_n(trial_.get(),
                  sealed.size() - std::min(sealed.size(), kTagSize),
                  buffer_.get());
    } else if (auto s = gcm->Open(nonce, aad, sealed, buffer_.get()); !s) {
      return Wrap("decrypting chunk 0", s.error());
    }
    // The choice is final: later chunks are opened with this key alone. The callback runs before
    // any plaintext reaches the sink.
    gcm_ = gcm;
    if (on_opened_) on_opened_(opened_with);
  } else if (auto s = gcm_->Open(nonce, aad, sealed, buffer_.get()); !s) {
    return Wrap(fmt::format("decrypting chunk {}", index_), s.error());
  }
  // A record of just a tag, as in an empty stream, carries no plaintext and causes no sink write.
  if (sealed.size() > kTagSize) {
    std::span<const uint8_t> plaintext(buffer_.get(), sealed.size() - kTagSize);
    fingerprint_.Update(plaintext);
    if (auto s = sink.Write(plaintext); !s) {
      return Wrap("writing decrypted", s.error());
    }
    total_ += static_cast<int64_t>(plaintext.size());
  }
  if (index_ == last_index_) {
    // Single chunks may be shorter than ChunkSize, so only the sum can be compared with the
    // header. By now the sink has received all the plaintext, so a caller must wait for success
    // before relying on it.
    if (total_ != header_.TotalSize) {
      return Fail(Describe(ErrSizeMismatch(),
                           fmt::format("expected {}, got {}", header_.TotalSize,
                                       total_)));
    }
    state_ = State::kDone;
    return {};
  }
  ++index_;
  state_ = State::kLength;
  return {};
}

Result<StreamResult> ReadStream(StreamOpener& opener, ByteSource& source,
                                ByteSink& sink) {
  // Reads what the opener's current field needs and no more, so that the
  // source is left just after the stream's last record.
  std::array<uint8_t, 64 * 1024> buffer;
  while (!opener.done()) {
    // Fields larger than the local buffer take several rounds: a sealed chunk of 100000 bytes is
    // read as 65536 and then 34464, and gathered by Write.
    const size_t want = std::min(opener.wanted(), buffer.size());
    Result<size_t> n = want == 0 ? Result<size_t>(0)
                                 : source.Read(std::span(buffer).first(want));
    if (!n) return Wrap(std::string(opener.reading()), n.error());
    // The source has ended; Close names the failure from the state reached.
    if (*n == 0 && want > 0) break;
    // The count taken can be ignored, since no more than wanted() bytes are passed in.
    if (auto taken = opener.Write(std::span(buffer).first(*n), sink); !taken) {
      return Fail(taken.error());
    }
  }
  return opener.Close();
}

}  // namespace cryptoengine::crypto
