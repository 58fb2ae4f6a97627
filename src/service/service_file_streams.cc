// Files of any size as streams, each an operation fed with the request's
// data (see service/files.h):
//
//   to persistent:             plaintext                -> seal under storage
//   session stream to storage: open under session       -> seal under storage
//   stored file to session:    open under storage keys  -> seal under session
//                              (a "v2" stream, or a whole "v1" value)
//
// A failure of the opening stage is reported in the words of the sealing
// stage it feeds ("encrypting storage stream: reading source: decrypting
// session stream: ...").
#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "crypto/stream_opener.h"
#include "observability/spans.h"
#include "service/file_pipeline.h"
#include "service/service.h"

namespace cryptoengine::service {
namespace {

namespace spans = observability::spans;

// The caller's plaintext, sealed as it comes.
class SealPlaintext final : public FileStreamOperation {
 public:
  explicit SealPlaintext(ExactSealing sealing) : sealing_(std::move(sealing)) {}

  Result<size_t> Write(std::span<const uint8_t> data, ByteSink& out) override {
    if (Status s = sealing_.Write(data, out); !s) return Fail(s.error());
    return data.size();
  }
  Result<std::string> Close(ByteSink& out) override {
    return sealing_.Close(out);
  }

 private:
  ExactSealing sealing_;
};

// A "v2" stream opened as it comes, its plaintext sealed as it is opened.
class ResealStream final : public FileStreamOperation {
 public:
  ResealStream(crypto::StreamOpener opener, const char* opening,
               ExactSealing sealing)
      : opener_(std::move(opener)),
        opening_(opening),
        sealing_(std::move(sealing)) {}

  Result<size_t> Write(std::span<const uint8_t> data, ByteSink& out) override {
    IntoSealing plaintext(sealing_, out);
    Result<size_t> taken = opener_.Write(data, plaintext);
    if (plaintext.failure) return Fail(std::move(*plaintext.failure));
    if (!taken) return Fail(OpeningFailed(taken.error()));
    return taken;
  }

  Result<std::string> Close(ByteSink& out) override {
    if (Result<crypto::StreamResult> opened = opener_.Close(); !opened) {
      return Fail(OpeningFailed(opened.error()));
    }
    return sealing_.Close(out);
  }

 private:
  // Hands the opener's plaintext to the sealing stage, keeping the stage's
  // own failure, which is the one to report.
  struct IntoSealing final : ByteSink {
    IntoSealing(ExactSealing& sealing, ByteSink& out)
        : sealing(sealing), out(out) {}
    Status Write(std::span<const uint8_t> data) override {
      Status s = sealing.Write(data, out);
      if (!s) failure = s.error();
      return s;
    }
    ExactSealing& sealing;
    ByteSink& out;
    std::optional<Error> failure;
  };

  Error OpeningFailed(const Error& failure) const {
    return sealing_.SourceFailed(failure.Wrap(opening_));
  }

  crypto::StreamOpener opener_;
  const char* opening_;  // "decrypting storage stream"
  ExactSealing sealing_;
};

// A whole "v1" value: a stored value was one message, so none is larger
// than `max_size`, and taking stops there; it is opened and sealed at the
// end.
class ResealLegacy final : public FileStreamOperation {
 public:
  ResealLegacy(const crypto::Decrypter& storage, size_t max_size,
               ExactSealing sealing)
      : storage_(storage), max_size_(max_size), sealing_(std::move(sealing)) {}

  Result<size_t> Write(std::span<const uint8_t> data, ByteSink&) override {
    if (data.size() > max_size_ - sealed_.size()) {
      return Fail(sealing_.SourceFailed(
          Error(fmt::format(
                    "legacy data exceeds the message size limit of {} bytes",
                    max_size_))
              .Wrap("reading legacy data")));
    }
    if (sealed_.capacity() - sealed_.size() < data.size()) {
      sealed_.reserve(std::min(
          max_size_, std::max(2 * sealed_.capacity(), sealed_.size() + data.size())));
    }
    sealed_.append(reinterpret_cast<const char*>(data.data()), data.size());
    return data.size();
  }

  Result<std::string> Close(ByteSink& out) override {
    Result<std::string> opened = storage_.Decrypt(sealed_);
    std::string().swap(sealed_);  // released before sealing
    if (!opened) {
      return Fail(
          sealing_.SourceFailed(opened.error().Wrap("decrypting legacy data")));
    }
    if (Status s = sealing_.Write(
            {reinterpret_cast<const uint8_t*>(opened->data()), opened->size()},
            out);
        !s) {
      return Fail(s.error());
    }
    return sealing_.Close(out);
  }

 private:
  const crypto::Decrypter& storage_;
  const size_t max_size_;
  ExactSealing sealing_;
  std::string sealed_;
};

}  // namespace

Result<ReEncryptFileStreamToSessionResponse>
Service::ReEncryptFileStreamToSession(
    const CallContext& ctx, ReEncryptFileStreamToSessionRequest request) const {
  spans::ScopedSpan span = spans::Start(ctx);
  Result<std::unique_ptr<crypto::Scrambler>> session =
      openSession(request.Session);
  if (!session) return Fail(session.error());
  Result<ExactSealing> sealing =
      ExactSealing::New(**session, request.TotalSize, request.ChunkSize,
                        "encrypting session stream");
  if (!sealing) return Fail(sealing.error());

  std::unique_ptr<FileStreamOperation> operation;
  if (request.EncryptionFormat == "v2") {
    Result<crypto::StreamOpener> opener = storageKeys_->OpenStream();
    if (!opener) return Fail(opener.error());
    operation = std::make_unique<ResealStream>(
        std::move(*opener), "decrypting storage stream", std::move(*sealing));
  } else {
    operation = std::make_unique<ResealLegacy>(
        *storageKeys_, static_cast<size_t>(std::max<int64_t>(maxLegacySize_, 0)),
        std::move(*sealing));
  }
  return ReEncryptFileStreamToSessionResponse{
      request.TotalSize, request.ChunkSize, std::move(operation)};
}

Result<EncryptFileStreamToPersistentResponse>
Service::EncryptFileStreamToPersistent(
    const CallContext& ctx,
    EncryptFileStreamToPersistentRequest request) const {
  spans::ScopedSpan span = spans::Start(ctx);
  Result<ExactSealing> sealing =
      ExactSealing::New(storageScrambler_, request.TotalSize,
                        request.ChunkSize, "encrypting storage stream");
  if (!sealing) return Fail(sealing.error());
  return EncryptFileStreamToPersistentResponse{
      request.TotalSize, request.ChunkSize,
      std::make_unique<SealPlaintext>(std::move(*sealing)),
      storageScrambler_.KeyID()};
}

Result<ReEncryptFileStreamToPersistentResponse>
Service::ReEncryptFileStreamToPersistent(
    const CallContext& ctx,
    ReEncryptFileStreamToPersistentRequest request) const {
  spans::ScopedSpan span = spans::Start(ctx);
  Result<std::unique_ptr<crypto::Scrambler>> session =
      openSession(request.Session);
  if (!session) return Fail(session.error());
  Result<crypto::StreamOpener> opener = (*session)->OpenStream();
  if (!opener) return Fail(opener.error());
  Result<ExactSealing> sealing =
      ExactSealing::New(storageScrambler_, request.TotalSize,
                        request.ChunkSize, "encrypting storage stream");
  if (!sealing) return Fail(sealing.error());
  return ReEncryptFileStreamToPersistentResponse{
      request.TotalSize, request.ChunkSize,
      std::make_unique<ResealStream>(std::move(*opener),
                                     "decrypting session stream",
                                     std::move(*sealing)),
      storageScrambler_.KeyID()};
}

}  // namespace cryptoengine::service
