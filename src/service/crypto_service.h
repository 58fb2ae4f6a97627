// The operation set through which the RPC front end reaches the crypto
// operations. Each takes the call's context and a request record and gives
// a response record or an error; failures that callers must tell apart
// carry sentinel kinds (session required, invalid signature, broken public
// key, invalid JSON schema).
#ifndef CRYPTO_ENGINE_SERVICE_CRYPTO_SERVICE_H_
#define CRYPTO_ENGINE_SERVICE_CRYPTO_SERVICE_H_

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/call_context.h"
#include "common/error.h"
#include "service/compare.h"
#include "service/files.h"
#include "service/inspect.h"
#include "service/search.h"
#include "service/session.h"
#include "service/text.h"

namespace cryptoengine::service {

class CryptoService {
 public:
  virtual ~CryptoService() = default;

  virtual Result<CreateSessionResponse> CreateSession(
      const CallContext& ctx, const CreateSessionRequest& request) const = 0;

  virtual Result<EncryptTextToPersistentResponse> EncryptTextToPersistent(
      const CallContext& ctx,
      const EncryptTextToPersistentRequest& request) const = 0;
  virtual Result<ReEncryptTextToSessionResponse> ReEncryptTextToSession(
      const CallContext& ctx,
      const ReEncryptTextToSessionRequest& request) const = 0;
  virtual Result<ReEncryptTextToPersistentResponse> ReEncryptTextToPersistent(
      const CallContext& ctx,
      const ReEncryptTextToPersistentRequest& request) const = 0;
  virtual Result<ValidateEncryptedTextResponse> ValidateEncryptedText(
      const CallContext& ctx,
      const ValidateEncryptedTextRequest& request) const = 0;

  // Never fails: values that do not open compare unequal.
  virtual CompareEncryptedResponse CompareEncrypted(
      const CallContext& ctx, const CompareEncryptedRequest& request) const = 0;

  // Never fails: values that do not open count as plain text.
  virtual CalculateInitialsToPersistentResponse CalculateInitialsToPersistent(
      const CallContext& ctx,
      const CalculateInitialsToPersistentRequest& request) const = 0;

  // Whole files in one sealed value ("v1").
  virtual Result<ReEncryptFileToSessionResponse> ReEncryptFileToSession(
      const CallContext& ctx,
      const ReEncryptFileToSessionRequest& request) const = 0;
  virtual Result<EncryptFileToPersistentResponse> EncryptFileToPersistent(
      const CallContext& ctx,
      const EncryptFileToPersistentRequest& request) const = 0;
  virtual Result<ReEncryptFileToPersistentResponse> ReEncryptFileToPersistent(
      const CallContext& ctx,
      const ReEncryptFileToPersistentRequest& request) const = 0;

  // Files as streams: each answers with the operation that the request's
  // data is then fed to (see service/files.h); failures after the start come
  // from the operation. They fail at once when the session does not open.
  virtual Result<ReEncryptFileStreamToSessionResponse>
  ReEncryptFileStreamToSession(
      const CallContext& ctx,
      ReEncryptFileStreamToSessionRequest request) const = 0;
  virtual Result<EncryptFileStreamToPersistentResponse>
  EncryptFileStreamToPersistent(
      const CallContext& ctx,
      EncryptFileStreamToPersistentRequest request) const = 0;
  virtual Result<ReEncryptFileStreamToPersistentResponse>
  ReEncryptFileStreamToPersistent(
      const CallContext& ctx,
      ReEncryptFileStreamToPersistentRequest request) const = 0;

  // Search artefacts, all under the storage key. Payload values at `paths`
  // are opened first; one that does not open becomes the stub text, counted
  // in the result's StubSubstitutions.
  // The hashed tokens of the stems of `query`, in order, repeats kept.
  virtual Result<std::vector<std::string>> TokenizeQuery(
      const CallContext& ctx, std::string_view query) const = 0;
  // The hashed tokens of the stems of the text at `paths` of `data`.
  virtual Result<TokenizeContentResult> TokenizeContent(
      const CallContext& ctx, std::string_view data,
      std::span<const std::string> paths) const = 0;
  // tsvector text of the text at `paths` of `data`; "" for empty data.
  virtual Result<TsvectorResult> BuildTsvector(
      const CallContext& ctx, TsqueryType type, std::string_view data,
      std::span<const std::string> paths) const = 0;
  // tsquery text of `query`, matching the tsvector of the same type.
  virtual Result<TsqueryResult> BuildTsquery(const CallContext& ctx,
                                             TsqueryType type,
                                             std::string_view query) const = 0;
  // Sealed snippets of the hits' formatted content with the positions of the
  // query's words; hits that yield no text are left out, the others keep
  // their order. Fails only when the call ends (deadline, cancellation).
  virtual Result<std::vector<SearchResultItem>> PrepareSearchResults(
      const CallContext& ctx, std::string_view query,
      std::span<const EncryptedMessage> messages) const = 0;

  // Inspection: the decrypted content goes to the DLP adapter. Without a
  // DLP client, or with empty data, both succeed at once.
  // InspectMessage opens the values at JSONPaths (one that does not open
  // becomes the stub text, counted in StubSubstitutions) and sends the plain text of the formatted content
  // of the whole payload. Failures: "decrypting paths: <cause>",
  // "inspect message payload must be valid JSON", and the DLP client's.
  virtual Result<InspectMessageResponse> InspectMessage(
      const CallContext& ctx, const InspectMessageRequest& request) const = 0;
  // InspectFile opens FileData as one sealed value under the storage key and
  // sends the plaintext, with FileInfo's FileSize set to its length.
  // Failures: "decrypting file: <cause>", and the DLP client's.
  virtual Status InspectFile(const CallContext& ctx,
                             const InspectFileRequest& request) const = 0;

  // The storage key's identifier: 28 characters of base64.
  virtual const std::string& GetEncryptionKeyID() const = 0;
};

}  // namespace cryptoengine::service

#endif  // CRYPTO_ENGINE_SERVICE_CRYPTO_SERVICE_H_
