/*
 * Holds a client's P-256 key pair and turns the session a service returns into a Scrambler. A
 * SessionKey is generated or rebuilt from saved bytes, and its public half goes out in a request.
 * Open then needs the same private key, since the signature it checks covers the secret that both
 * sides compute from the exchanged public halves.
 */
#include "client/session_key.h"

#include <openssl/crypto.h>

#include "crypto/session_signature.h"

namespace cryptoengine::client {
namespace {

// This and AsText return views over the caller's memory without copying, so that memory must
// outlive the result.
std::span<const uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string_view AsText(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

PrivateKeyBytes::~PrivateKeyBytes() {
  // A plain memset on an object about to die may be optimised away; OPENSSL_cleanse is not.
  OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

Result<SessionKey> SessionKey::Generate() {
  Result<crypto::P256PrivateKey> key = crypto::P256PrivateKey::Generate();
  if (!key) return Wrap("generating private key", key.error());
  return SessionKey(std::move(*key));
}

Result<SessionKey> SessionKey::FromPrivateKey(std::span<const uint8_t> scalar) {
  // The span has no fixed length, so the size is checked first: 31 bytes give "want 32 bytes, got
  // 31".
  if (scalar.size() != kPrivateKeySize) {
    return Fail(Error("reading private key: want " +
                      std::to_string(kPrivateKeySize) + " bytes, got " +
                      std::to_string(scalar.size())));
  }
  Result<crypto::P256PrivateKey> key =
      crypto::P256PrivateKey::FromScalar(scalar);
  if (!key) return Wrap("reading private key", key.error());
  return SessionKey(std::move(*key));
}

Result<qm_crypto_engine::CreateSessionRequest>
SessionKey::NewCreateSessionRequest(const std::string& user_id) const {
  Result<crypto::P256PublicKeyBytes> public_key = key_.PublicKey();
  if (!public_key) return Wrap("encoding public key", public_key.error());
  qm_crypto_engine::CreateSessionRequest request;
  request.set_user_id(user_id);
  request.set_client_public_key(std::string(AsText(*public_key)));
  return request;
}

Status SessionKey::PrivateKey(PrivateKeyBytes& out) const {
  return key_.Scalar(out.mutable_bytes());
}

Result<std::unique_ptr<crypto::Scrambler>> SessionKey::Open(
    const qm_crypto_engine::Session& session) const {
  Result<crypto::P256PublicKey> service_key =
      crypto::P256PublicKey::Parse(AsBytes(session.public_key_encrypted()));
  if (!service_key) {
    return Wrap("broken service public key", service_key.error());
  }
  crypto::SharedSecret shared;  // wiped when this scope ends
  if (Status s = key_.SharedSecretWith(*service_key, shared); !s) {
    return Wrap("computing shared secret", s.error());
  }
  const auto expected =
      crypto::SessionSignature(session.id(), session.user_id(), shared.bytes());
  const std::string& signature = session.signature();
  // The length test must come first, as CRYPTO_memcmp reads expected.size() bytes from both sides.
  // Its running time does not depend on where the bytes differ.
  if (signature.size() != expected.size() ||
      CRYPTO_memcmp(signature.data(), expected.data(), expected.size()) != 0) {
    return Fail(Error("invalid signature"));
  }
  // Reached only with a matching signature, so a session whose IDs or shared secret do not fit
  // yields no Scrambler.
  return crypto::Scrambler::New(AsText(shared.bytes()));
}

}  // namespace cryptoengine::client
