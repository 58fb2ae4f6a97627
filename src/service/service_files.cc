// Whole files in one sealed value: between the storage key and a session
// key, and from plaintext to the storage key with its fingerprint.
#include "crypto/fingerprint.h"
#include "service/errors.h"
#include "service/service.h"

namespace cryptoengine::service {

Result<ReEncryptFileToSessionResponse> Service::ReEncryptFileToSession(
    const CallContext& ctx,
    const ReEncryptFileToSessionRequest& request) const {
  if (!request.Session) return Fail(ErrSessionRequired());
  // The stored file is opened before the session, so a request with both
  // wrong fails with the file's error.
  Result<std::string> plaintext = storageKeys_->Decrypt(request.Data);
  if (!plaintext) return Wrap("decrypting file", plaintext.error());
  Result<std::unique_ptr<crypto::Scrambler>> session =
      sessionScrambler(*request.Session);
  if (!session) return Fail(session.error());
  Result<std::string> sealed = (*session)->Encrypt(*plaintext);
  if (!sealed) return Wrap("encrypting file", sealed.error());
  return ReEncryptFileToSessionResponse{std::move(*sealed)};
}

Result<EncryptFileToPersistentResponse> Service::EncryptFileToPersistent(
    const CallContext& ctx,
    const EncryptFileToPersistentRequest& request) const {
  std::string fingerprint = crypto::NewFingerprint(request.Data);
  Result<std::string> sealed = storageScrambler_.Encrypt(request.Data);
  if (!sealed) return Wrap("encrypting file", sealed.error());
  return EncryptFileToPersistentResponse{
      std::move(*sealed), std::move(fingerprint), storageScrambler_.KeyID()};
}

Result<ReEncryptFileToPersistentResponse> Service::ReEncryptFileToPersistent(
    const CallContext& ctx,
    const ReEncryptFileToPersistentRequest& request) const {
  Result<std::unique_ptr<crypto::Scrambler>> session =
      openSession(request.Session);
  if (!session) return Fail(session.error());
  Result<std::string> plaintext = (*session)->Decrypt(request.Data);
  if (!plaintext) return Wrap("decrypting file", plaintext.error());
  std::string fingerprint = crypto::NewFingerprint(*plaintext);
  Result<std::string> sealed = storageScrambler_.Encrypt(*plaintext);
  if (!sealed) return Wrap("encrypting file", sealed.error());
  return ReEncryptFileToPersistentResponse{
      std::move(*sealed), std::move(fingerprint), storageScrambler_.KeyID()};
}

}  // namespace cryptoengine::service
