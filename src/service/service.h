// The crypto service: every crypto operation of the service contract, over
// one storage Scrambler built from the storage secret.
//
// Immutable after New and shared by all calls without locks. Operations are
// defined in one file per group: service_session.cc, service_compare.cc.
#ifndef CRYPTO_ENGINE_SERVICE_SERVICE_H_
#define CRYPTO_ENGINE_SERVICE_SERVICE_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/scrambler.h"
#include "observability/logger.h"
#include "service/crypto_service.h"
#include "service/stemmer.h"

namespace cryptoengine::service {

class Service final : public CryptoService {
 public:
  // `secret_text` is the storage secret as URL-safe base64. `stemmer` may
  // be null until text search is wired; it must outlive the Service.
  // Failure: "creating storage scrambler: <cause>".
  static Result<std::unique_ptr<Service>> New(
      observability::SugaredLogger logger, std::string_view secret_text,
      const Stemmer* stemmer, std::string stub_error_text);

  Result<CreateSessionResponse> CreateSession(
      const CallContext& ctx,
      const CreateSessionRequest& request) const override;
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
  const std::string& GetEncryptionKeyID() const override;

  // The session's own Scrambler, after checking its signature. Failures:
  // "decrypting shared key: <cause>", ErrInvalidSignature, or the
  // Scrambler's own.
  Result<std::unique_ptr<crypto::Scrambler>> sessionScrambler(
      const Session& session) const;

 private:
  // The checks of every session-taking operation: ErrSessionRequired when
  // the request has no session, then sessionScrambler.
  Result<std::unique_ptr<crypto::Scrambler>> openSession(
      const std::optional<Session>& session) const;

  Service(observability::SugaredLogger logger,
          std::unique_ptr<crypto::Scrambler> storage_scrambler,
          const Stemmer* stemmer, std::string stub_error_text);

  const observability::SugaredLogger logger_;
  const std::unique_ptr<crypto::Scrambler> storageScrambler_;
  const Stemmer* const stemmer_;
  const std::string stubErrorText_;
};

}  // namespace cryptoengine::service

#endif  // CRYPTO_ENGINE_SERVICE_SERVICE_H_
