// Text operations: payloads between the storage key and session keys, whole
// or at JSON paths, with optional JSON Schema validation of the plain
// payload. Validation reports never stop an operation; an unusable schema
// does.
#include "common/context_ticker.h"
#include "json/path_transformer.h"
#include "json/validation_report.h"
#include "observability/spans.h"
#include "crypto/looks_encrypted.h"
#include "service/open_failures.h"
#include "service/service.h"

namespace cryptoengine::service {

namespace spans = observability::spans;
using crypto::Scrambler;

namespace {

// Bytes of values sealed between two looks at the call's context.
constexpr uint64_t kBytesBetweenLooks = uint64_t{1} << 16;

}  // namespace

// Opens one value and does not turn a failure into an error: text without the shape of a sealed
// value passes unchanged, and a value that fails to open is recorded in `failures`, whose outcome
// decides between keeping it and putting the stub text in its place. One bad value thus does not
// stop the whole payload.
Result<std::string> Service::openValue(std::string_view value,
                                       const crypto::Decrypter& scrambler,
                                       OpenFailures& failures) const {
  if (!crypto::looksLikeBase64Encrypted(value)) return std::string(value);
  Result<std::string> plain = scrambler.DecodeAndDecrypt(value);
  if (plain) return plain;
  failures.Add(plain.error());
  if (failures.outcome() == OpenFailures::Outcome::kKept) {
    return std::string(value);
  }
  return stubErrorText_;
}

Result<std::string> Service::encryptPaths(const CallContext& ctx,
                                          std::string_view payload,
                                          std::span<const std::string> paths,
                                          const Scrambler& scrambler) const {
  // Counts the bytes sealed, so a payload of many values stops near the
  // call's deadline.
  ContextTicker ticker(ctx, kBytesBetweenLooks);
  auto seal = [&](std::string_view value) -> Result<std::string> {
    // The extra 1 makes empty values count too, so a long run of them still leads to a look at the
    // context. With values of 1023 bytes each costs 1024, and a look is due about every 64 values.
    if (Status done = ticker.Tick(value.size() + 1); !done) {
      return Fail(done.error());
    }
    // An empty value stays empty instead of turning into a sealed empty text.
    if (value.empty()) return std::string();
    return scrambler.EncryptAndEncode(value);
  };
  return json::TransformPaths(payload, paths, seal);
}

Result<std::string> Service::decryptPathsWithScrambler(
    const CallContext& ctx, std::string_view payload,
    std::span<const std::string> paths, const crypto::Decrypter& scrambler,
    OpenFailures& failures) const {
  // Nothing reads it, but it has to be a named local: the span ends when it goes out of scope.
  spans::ScopedSpan span = spans::Start(ctx);
  auto open = [&](std::string_view value) -> Result<std::string> {
    return openValue(value, scrambler, failures);
  };
  return json::TransformPaths(payload, paths, open);
}

// Stored values are opened with storageKeys_, while new ones are sealed with storageScrambler_,
// whose KeyID() the responses report.
Result<std::string> Service::decryptPaths(const CallContext& ctx,
                                          std::string_view payload,
                                          std::span<const std::string> paths,
                                          OpenFailures& failures) const {
  return decryptPathsWithScrambler(ctx, payload, paths, *storageKeys_,
                                   failures);
}

// Opening does not fail here, as openValue() answers with some text, so an error from these two
// steps comes from sealing under `target`.
Result<std::string> Service::reEncryptPaths(const CallContext& ctx,
                                            std::string_view payload,
                                            std::span<const std::string> paths,
                                            const crypto::Decrypter& source,
                                            const Scrambler& target,
                                            OpenFailures& failures) const {
  auto open = [&](std::string_view value) -> Result<std::string> {
    return openValue(value, source, failures);
  };
  auto seal = [&](std::string_view value) -> Result<std::string> {
    if (value.empty()) return std::string();
    Result<std::string> sealed = target.EncryptAndEncode(value);
    if (!sealed) return Wrap("encrypting value", sealed.error());
    return sealed;
  };
  return json::ReEncryptPaths(payload, paths, open, seal);
}

Result<EncryptTextToPersistentResponse> Service::EncryptTextToPersistent(
    const CallContext& ctx,
    const EncryptTextToPersistentRequest& request) const {
  spans::ScopedSpan span = spans::Start(ctx);
  // Validation needs the plain payload, so it comes before the sealing.
  Result<std::optional<ValidationReport>> report =
      json::validateJSON(span.context(), request.Data, request.JSONSchema);
  if (!report) return Fail(report.error());

  EncryptTextToPersistentResponse response;
  // Without paths the payload is sealed as one raw block; with paths each value is sealed and
  // encoded as text, so it can stay a JSON string.
  if (request.SensitiveDataPaths.empty()) {
    Result<std::string> sealed = storageScrambler_.Encrypt(request.Data);
    if (!sealed) return Wrap("encrypting with storage key", sealed.error());
    response.Data = std::move(*sealed);
  } else {
    Result<std::string> sealed =
        encryptPaths(span.context(), request.Data, request.SensitiveDataPaths,
                     storageScrambler_);
    if (!sealed) return Wrap("encrypting paths", sealed.error());
    response.Data = std::move(*sealed);
  }
  response.KeyID = storageScrambler_.KeyID();
  response.ValidationReport = std::move(*report);
  return response;
}

// The two flags and the paths choose the way. DecryptEntireInput opens Data as one block, then
// seals it whole if EncryptEntireOutput is set or there are no paths, else at the paths. With
// EncryptEntireOutput alone, values at the paths are opened first and the result is sealed whole;
// without paths Data is taken as plain. With neither flag the values are re-sealed at the paths,
// or Data is returned unchanged when there are none.
Result<ReEncryptTextToSessionResponse> Service::ReEncryptTextToSession(
    const CallContext& ctx,
    const ReEncryptTextToSessionRequest& request) const {
  spans::ScopedSpan span = spans::Start(ctx);
  // The session is opened before the payload is touched, so a bad record fails the call without
  // work on Data.
  Result<std::unique_ptr<Scrambler>> session = openSession(request.Session);
  if (!session) return Fail(session.error());
  const Scrambler& session_key = **session;
  const auto& paths = request.SensitiveDataPaths;

  auto seal_whole = [&](std::string_view plain) -> Result<std::string> {
    Result<std::string> sealed = session_key.Encrypt(plain);
    if (!sealed) return Wrap("encrypting with session key", sealed.error());
    return sealed;
  };

  ReEncryptTextToSessionResponse response;
  // Only the branches that open at paths fill this. A whole input that does not open fails the
  // call instead of getting a stub.
  OpenFailures failures(*this, span.context());
  Result<std::string> out = std::string();
  if (request.DecryptEntireInput) {
    Result<std::string> plain = storageKeys_->Decrypt(request.Data);
    if (!plain) return Wrap("decrypting data", plain.error());
    if (paths.empty() || request.EncryptEntireOutput) {
      out = seal_whole(*plain);
    } else {
      out = encryptPaths(span.context(), *plain, paths, session_key);
      if (!out) return Wrap("encrypting paths", out.error());
    }
  } else if (request.EncryptEntireOutput) {
    if (paths.empty()) {
      out = seal_whole(request.Data);
    } else {
      Result<std::string> plain =
          decryptPaths(span.context(), request.Data, paths, failures);
      if (!plain) return Wrap("decrypting paths", plain.error());
      out = seal_whole(*plain);
    }
  } else if (!paths.empty()) {
    out = reEncryptPaths(span.context(), request.Data, paths, *storageKeys_,
                         session_key, failures);
    if (!out) return Wrap("re-encrypting paths", out.error());
  } else {
    out = request.Data;
  }
  // Catches the errors of seal_whole, which already carry their prefix; the path branches have
  // returned theirs by now.
  if (!out) return Fail(out.error());
  response.Data = std::move(*out);
  response.StubSubstitutions = failures.count();
  return response;
}

Result<ReEncryptTextToPersistentResponse> Service::ReEncryptTextToPersistent(
    const CallContext& ctx,
    const ReEncryptTextToPersistentRequest& request) const {
  spans::ScopedSpan span = spans::Start(ctx);
  Result<std::unique_ptr<Scrambler>> session = openSession(request.Session);
  if (!session) return Fail(session.error());
  const auto& paths = request.SensitiveDataPaths;

  OpenFailures failures(*this, span.context());
  std::string plain;
  // Unlike in ReEncryptTextToSession, an empty path list alone means that Data is sealed whole,
  // whatever DecryptEntireInput says.
  if (paths.empty() || request.DecryptEntireInput) {
    Result<std::string> opened = (*session)->Decrypt(request.Data);
    if (!opened) return Wrap("decrypting with session key", opened.error());
    plain = std::move(*opened);
  } else {
    Result<std::string> opened = decryptPathsWithScrambler(
        span.context(), request.Data, paths, **session, failures);
    if (!opened) return Wrap("decrypting paths", opened.error());
    plain = std::move(*opened);
  }

  // Sits between opening and sealing, the one point where the payload is plain. It also sees any
  // stub text put in for values that did not open.
  Result<std::optional<ValidationReport>> report =
      json::validateJSON(span.context(), plain, request.JSONSchema);
  if (!report) return Fail(report.error());

  ReEncryptTextToPersistentResponse response;
  if (request.EncryptEntireOutput) {
    Result<std::string> sealed = storageScrambler_.Encrypt(plain);
    if (!sealed) return Wrap("encrypting with storage key", sealed.error());
    response.Data = std::move(*sealed);
  } else if (!paths.empty()) {
    Result<std::string> sealed =
        encryptPaths(span.context(), plain, paths, storageScrambler_);
    if (!sealed) return Wrap("encrypting paths", sealed.error());
    response.Data = std::move(*sealed);
  } else {
    // No paths and no whole seal asked for: the opened text goes back as it is.
    response.Data = std::move(plain);
  }
  response.KeyID = storageScrambler_.KeyID();
  response.ValidationReport = std::move(*report);
  response.StubSubstitutions = failures.count();
  return response;
}

Result<ValidateEncryptedTextResponse> Service::ValidateEncryptedText(
    const CallContext& ctx, const ValidateEncryptedTextRequest& request) const {
  spans::ScopedSpan span = spans::Start(ctx);
  std::string_view payload = request.Data;
  // Declared outside the block because `payload` becomes a view of it and is read after the block
  // ends.
  std::string decrypted;
  OpenFailures failures(*this, span.context());
  if (!request.SensitiveDataPaths.empty()) {
    Result<std::string> plain = decryptPaths(
        span.context(), request.Data, request.SensitiveDataPaths, failures);
    if (!plain) return Wrap("decrypting paths", plain.error());
    decrypted = std::move(*plain);
    payload = decrypted;
  }
  Result<std::optional<ValidationReport>> report =
      json::validateJSON(span.context(), payload, request.JSONSchema);
  if (!report) return Fail(report.error());
  // The opened text is dropped here; the response gets only the report and the count.
  return ValidateEncryptedTextResponse{.ValidationReport = std::move(*report),
                                       .StubSubstitutions = failures.count()};
}

}  // namespace cryptoengine::service
