// The crypto service: every crypto operation of the service contract, over
// the storage keys: the current storage secret seals, and it or any previous
// secret opens (see crypto/storage_keys.h).
//
// Immutable after New and shared by all calls without locks, but for the
// slots that cap concurrent inspections. Operations are
// defined in one file per group: service_session.cc, service_text.cc,
// service_compare.cc, service_files.cc, service_file_streams.cc,
// service_search.cc, service_inspect.cc.
#ifndef CRYPTO_ENGINE_SERVICE_SERVICE_H_
#define CRYPTO_ENGINE_SERVICE_SERVICE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/decrypter.h"
#include "crypto/scrambler.h"
#include "crypto/storage_keys.h"
#include "observability/logger.h"
#include "service/crypto_service.h"
#include "service/inspection_slots.h"
#include "service/stemmer.h"

namespace cryptoengine::service {

class Service final : public CryptoService {
 public:
  // The largest "v1" file the stream operations read: a stored "v1" value
  // was one protocol message, and no message is larger.
  static constexpr int64_t kMaxMessageSize = INT32_MAX;

  // `secret_text` is the storage secret as URL-safe base64.
  // REQUIRES: `stemmer` is not null.
  // `max_legacy_size` bounds the "v1" input of ReEncryptFileStreamToSession,
  // which is read whole: the server passes its message size limit.
  // `dlp_client` is null while inspection is off.
  // `previous_secret_texts` are earlier storage secrets, newest first, and
  // `observer` hears of each and of every opening with one (see
  // crypto::StorageKeys).
  // At most `max_concurrent_inspections` inspections run at once; more wait
  // (see InspectionSlots). REQUIRES: it is greater than 0.
  // Failure: "creating storage scrambler: <cause>".
  static constexpr int64_t kDefaultMaxConcurrentInspections = 4;
  static Result<std::unique_ptr<Service>> New(
      observability::SugaredLogger logger, std::string_view secret_text,
      std::shared_ptr<const Stemmer> stemmer, std::string stub_error_text,
      int64_t max_legacy_size = kMaxMessageSize,
      std::shared_ptr<const dlp::DLPClient> dlp_client = nullptr,
      std::span<const std::string> previous_secret_texts = {},
      const crypto::StorageKeys::PreviousKeyObserver& observer = {},
      int64_t max_concurrent_inspections = kDefaultMaxConcurrentInspections);

  Result<CreateSessionResponse> CreateSession(
      const CallContext& ctx,
      const CreateSessionRequest& request) const override;
  Result<EncryptTextToPersistentResponse> EncryptTextToPersistent(
      const CallContext& ctx,
      const EncryptTextToPersistentRequest& request) const override;
  Result<ReEncryptTextToSessionResponse> ReEncryptTextToSession(
      const CallContext& ctx,
      const ReEncryptTextToSessionRequest& request) const override;
  Result<ReEncryptTextToPersistentResponse> ReEncryptTextToPersistent(
      const CallContext& ctx,
      const ReEncryptTextToPersistentRequest& request) const override;
  Result<ValidateEncryptedTextResponse> ValidateEncryptedText(
      const CallContext& ctx,
      const ValidateEncryptedTextRequest& request) const override;
  CompareEncryptedResponse CompareEncrypted(
      const CallContext& ctx,
      const CompareEncryptedRequest& request) const override;
  CalculateInitialsToPersistentResponse CalculateInitialsToPersistent(
      const CallContext& ctx,
      const CalculateInitialsToPersistentRequest& request) const override;
  Result<ReEncryptFileToSessionResponse> ReEncryptFileToSession(
      const CallContext& ctx,
      const ReEncryptFileToSessionRequest& request) const override;
  Result<EncryptFileToPersistentResponse> EncryptFileToPersistent(
      const CallContext& ctx,
      const EncryptFileToPersistentRequest& request) const override;
  Result<ReEncryptFileToPersistentResponse> ReEncryptFileToPersistent(
      const CallContext& ctx,
      const ReEncryptFileToPersistentRequest& request) const override;
  Result<ReEncryptFileStreamToSessionResponse> ReEncryptFileStreamToSession(
      const CallContext& ctx,
      ReEncryptFileStreamToSessionRequest request) const override;
  Result<EncryptFileStreamToPersistentResponse> EncryptFileStreamToPersistent(
      const CallContext& ctx,
      EncryptFileStreamToPersistentRequest request) const override;
  Result<ReEncryptFileStreamToPersistentResponse>
  ReEncryptFileStreamToPersistent(
      const CallContext& ctx,
      ReEncryptFileStreamToPersistentRequest request) const override;
  Result<std::vector<std::string>> TokenizeQuery(
      const CallContext& ctx, std::string_view query) const override;
  Result<TokenizeContentResult> TokenizeContent(
      const CallContext& ctx, std::string_view data,
      std::span<const std::string> paths) const override;
  Result<TsvectorResult> BuildTsvector(
      const CallContext& ctx, TsqueryType type, std::string_view data,
      std::span<const std::string> paths) const override;
  Result<TsqueryResult> BuildTsquery(const CallContext& ctx, TsqueryType type,
                                     std::string_view query) const override;
  Result<std::vector<SearchResultItem>> PrepareSearchResults(
      const CallContext& ctx, std::string_view query,
      std::span<const EncryptedMessage> messages) const override;
  Result<InspectMessageResponse> InspectMessage(
      const CallContext& ctx,
      const InspectMessageRequest& request) const override;
  Status InspectFile(const CallContext& ctx,
                     const InspectFileRequest& request) const override;
  const std::string& GetEncryptionKeyID() const override;
  // The identifiers of the previous storage keys, newest first.
  std::vector<std::string> PreviousKeyIDs() const {
    return storageKeys_->PreviousKeyIDs();
  }

  // The session's own Scrambler, after checking its signature. Failures:
  // "decrypting shared key: <cause>", ErrInvalidSignature, or the
  // Scrambler's own.
  Result<std::unique_ptr<crypto::Scrambler>> sessionScrambler(
      const Session& session) const;

 private:
  // Path-wise steps, shared by the text, search and inspection operations.
  // Each returns the payload unchanged when `paths` is empty and leaves
  // empty string values as they are.

  // Seals every selected value with `scrambler` (values that already look
  // sealed are sealed again).
  Result<std::string> encryptPaths(const CallContext& ctx,
                                   std::string_view payload,
                                   std::span<const std::string> paths,
                                   const crypto::Scrambler& scrambler) const;
  // The values of one call that do not open: counted, and warned of.
  class OpenFailures;
  // Opens every selected value that looks sealed; one that does not open
  // becomes the stub text and is reported to `failures` (which warns of the
  // first 10 one by one, then of the rest in one line). Never fails.
  Result<std::string> decryptPathsWithScrambler(
      const CallContext& ctx, std::string_view payload,
      std::span<const std::string> paths, const crypto::Decrypter& scrambler,
      OpenFailures& failures) const;
  // decryptPathsWithScrambler with the storage keys.
  Result<std::string> decryptPaths(const CallContext& ctx,
                                   std::string_view payload,
                                   std::span<const std::string> paths,
                                   OpenFailures& failures) const;
  // Opens as decryptPathsWithScrambler with `source`, then seals with
  // `target`; sealing fails with "encrypting value: <cause>".
  Result<std::string> reEncryptPaths(const CallContext& ctx,
                                     std::string_view payload,
                                     std::span<const std::string> paths,
                                     const crypto::Decrypter& source,
                                     const crypto::Scrambler& target,
                                     OpenFailures& failures) const;
  // Opens every selected value that looks sealed with the storage keys; one
  // that does not open stays as it was and is reported to `failures`, which
  // the caller keeps for all the walks of its call.
  Result<std::string> decryptPathsForSearch(const CallContext& ctx,
                                            std::string_view payload,
                                            std::span<const std::string> paths,
                                            OpenFailures& failures) const;
  // One value of a decrypting walk: opened when it looks sealed; one that
  // does not open is reported to `failures` and replaced as it says.
  Result<std::string> openValue(std::string_view value,
                                const crypto::Decrypter& scrambler,
                                OpenFailures& failures) const;
  // The search item of one hit; nullopt when it yields no text or its
  // snippet cannot be sealed.
  Result<std::optional<SearchResultItem>> prepareSearchResult(
      const CallContext& ctx, std::string_view query,
      std::span<const std::string> stems, const EncryptedMessage& message,
      OpenFailures& failures) const;

  // The checks of every session-taking operation: ErrSessionRequired when
  // the request has no session, then sessionScrambler.
  Result<std::unique_ptr<crypto::Scrambler>> openSession(
      const std::optional<Session>& session) const;

  Service(observability::SugaredLogger logger,
          std::unique_ptr<const crypto::StorageKeys> storage_keys,
          std::shared_ptr<const Stemmer> stemmer, std::string stub_error_text,
          int64_t max_legacy_size,
          std::shared_ptr<const dlp::DLPClient> dlp_client,
          int64_t max_concurrent_inspections);

  const observability::SugaredLogger logger_;
  // Opens storage-sealed data with the current or a previous key.
  const std::unique_ptr<const crypto::StorageKeys> storageKeys_;
  // Seals storage data: the current key of storageKeys_.
  const crypto::Scrambler& storageScrambler_;
  const std::shared_ptr<const Stemmer> stemmer_;
  const std::shared_ptr<const dlp::DLPClient> dlpClient_;
  // The only state calls share: which inspections hold a slot.
  const std::unique_ptr<InspectionSlots> inspections_;
  const std::string stubErrorText_;
  const int64_t maxLegacySize_;
};

}  // namespace cryptoengine::service

#endif  // CRYPTO_ENGINE_SERVICE_SERVICE_H_
