/*
 * Seals plaintext arriving in pieces and holds it to the announced size. New prepares the
 * encryptor, Begin starts the sealer on the first Write or Close, and Close ends the stream and
 * gives the fingerprint. Surplus bytes are caught in Write, missing ones in Close. Output reaches
 * the sink before the size is proven, so a stream counts as complete only once Close succeeds.
 */
#include "service/file_pipeline.h"

#include <fmt/format.h>

namespace cryptoengine::service {

namespace {

// `got` is text because the real size may be known only as a lower bound. WithKindsOf keeps the
// extended message matching the sentinel.
Error SizeMismatch(int64_t expected, std::string_view got) {
  const Error base = crypto::ErrSizeMismatch();
  return Error(fmt::format("{}: expected {}, got {}", base.message(), expected,
                           got))
      .WithKindsOf(base);
}

}  // namespace

Result<ExactSealing> ExactSealing::New(const crypto::Scrambler& key,
                                       int64_t total_size, int64_t chunk_size,
                                       const char* context) {
  Result<crypto::StreamEncryptor> encryptor =
      key.MakeStreamEncryptor(chunk_size);
  if (!encryptor) return Fail(Error(encryptor.error()).Wrap(context));
  // The encryptor lives on the heap so that its address stays the same when the ExactSealing is
  // moved. Only the pointer `context` is kept, so its text must outlive the object.
  return ExactSealing(
      std::make_unique<crypto::StreamEncryptor>(std::move(*encryptor)),
      total_size, context);
}

Status ExactSealing::Begin(ByteSink& out) {
  // An engaged sealer_ means the stream has been started, which makes repeated calls harmless.
  if (sealer_) return {};
  Result<crypto::StreamSealer> sealer =
      crypto::StreamSealer::Start(*encryptor_, total_size_, out);
  if (!sealer) return Fail(Failed(sealer.error()));
  sealer_.emplace(std::move(*sealer));
  return {};
}

Status ExactSealing::Write(std::span<const uint8_t> plaintext, ByteSink& out) {
  if (Status s = Begin(out); !s) return s;
  Result<size_t> taken = sealer_->Write(plaintext, out);
  if (!taken) return Fail(Failed(taken.error()));
  if (!sealer_->done() || total_size_ < 0) return {};
  // The last chunk the announcement calls for is sealed: it may hold more
  // than announced, and nothing may follow it.
  if (sealer_->sealed_bytes() != total_size_) {
    // With 10 bytes announced and 12 sealed, this reports "expected 10, got 12".
    return Fail(Failed(
        SizeMismatch(total_size_, fmt::format("{}", sealer_->sealed_bytes()))));
  }
  // With 10 announced and sealed but 15 given, the sealer leaves some over: "got at least 11".
  if (*taken < plaintext.size()) {
    return Fail(Failed(SizeMismatch(
        total_size_, fmt::format("at least {}", total_size_ + 1))));
  }
  return {};
}

Result<std::string> ExactSealing::Close(ByteSink& out) {
  // Without any Write before it, the stream is started here, so empty plaintext also goes through
  // the sealer.
  if (Status s = Begin(out); !s) return Fail(s.error());
  Result<crypto::StreamResult> result = sealer_->Close(out);
  if (!result) return Fail(Failed(result.error()));
  // Catches plaintext that ended early: 7 bytes of an announced 10 give "expected 10, got 7".
  if (total_size_ >= 0 && result->BytesRead != total_size_) {
    return Fail(
        Failed(SizeMismatch(total_size_, fmt::format("{}", result->BytesRead))));
  }
  return std::move(result->Fingerprint);
}

Error ExactSealing::SourceFailed(const Error& failure) const {
  return Failed(Error(failure).Wrap("reading source"));
}

Error ExactSealing::Failed(const Error& failure) const {
  return Error(failure).Wrap(context_);
}

}  // namespace cryptoengine::service
