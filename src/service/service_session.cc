// Sessions: creation by key agreement with the client, and opening a
// session record into the session's Scrambler.
#include <openssl/crypto.h>

#include "common/uuid.h"
#include "crypto/p256.h"
#include "crypto/session_signature.h"
#include "service/errors.h"
#include "service/service.h"

namespace cryptoengine::service {
namespace {

std::string_view AsText(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::span<const uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

// Agrees on a secret with the client by ECDH over P-256, using a key pair made for this call
// alone. The service keeps nothing: the record itself carries the secret, sealed with the storage
// key, and sessionScrambler() needs that record back to open the session.
Result<CreateSessionResponse> Service::CreateSession(
    const CallContext& ctx, const CreateSessionRequest& request) const {
  Result<crypto::P256PublicKey> client =
      crypto::P256PublicKey::Parse(AsBytes(request.ClientPublicKey));
  if (!client) {
    // The kinds of both errors go on the result, so callers can test for the broken key as well as
    // for what the parser reported.
    const Error sentinel = ErrBrokenPublicKey();
    return Fail(Error(sentinel.message() + ": " + client.error().message())
                    .WithKindsOf(sentinel)
                    .WithKindsOf(client.error()));
  }
  Result<crypto::P256PrivateKey> ephemeral = crypto::P256PrivateKey::Generate();
  if (!ephemeral) return Wrap("generating private key", ephemeral.error());
  Result<crypto::P256PublicKeyBytes> server_public = ephemeral->PublicKey();
  if (!server_public)
    return Wrap("generating private key", server_public.error());

  crypto::SharedSecret shared;  // wiped when this scope ends
  if (Status s = ephemeral->SharedSecretWith(*client, shared); !s) {
    return Wrap("computing shared secret", s.error());
  }
  Result<std::string> sealed =
      storageScrambler_.Encrypt(AsText(shared.bytes()));
  if (!sealed) return Wrap("encrypting shared key", sealed.error());

  CreateSessionResponse response;
  Session& session = response.Session;
  session.ID = NewUUID();
  session.UserID = request.UserID;
  // Takes the raw secret and the final ID and UserID, so these are set first; changing one later
  // breaks the record.
  const auto digest = crypto::SessionSignature(session.ID, session.UserID, shared.bytes());
  session.Signature.assign(AsText(digest));
  // Despite the field's name these are the plain bytes of the server's public key, which the
  // client needs to compute the same secret.
  session.PublicKeyEncrypted.assign(AsText(*server_public));
  session.SharedKeyEncrypted = std::move(*sealed);
  return response;
}

Result<std::unique_ptr<crypto::Scrambler>> Service::sessionScrambler(
    const Session& session) const {
  Result<std::string> shared =
      storageKeys_->Decrypt(session.SharedKeyEncrypted);
  if (!shared) return Wrap("decrypting shared key", shared.error());
  // Recomputed from the record's own ID and user, and compared before the secret becomes a key, so
  // a record with a changed user is refused.
  const auto expected = crypto::SessionSignature(session.ID, session.UserID, AsBytes(*shared));
  Result<std::unique_ptr<crypto::Scrambler>> scrambler =
      session.ValidateSignature(AsText(expected))
          ? crypto::Scrambler::New(*shared)
          : Result<std::unique_ptr<crypto::Scrambler>>(
                Fail(ErrInvalidSignature()));
  // Runs for a good and a bad signature alike, which is why the outcome is held in `scrambler`
  // instead of being returned at once.
  OPENSSL_cleanse(shared->data(), shared->size());
  return scrambler;
}

Result<std::unique_ptr<crypto::Scrambler>> Service::openSession(
    const std::optional<Session>& session) const {
  if (!session) return Fail(ErrSessionRequired());
  return sessionScrambler(*session);
}

}  // namespace cryptoengine::service
