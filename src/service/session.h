// Client sessions: the record a caller keeps and sends back with every
// session-taking request, and its signature.
//
// A session carries everything needed to use it: the ECDH shared secret
// agreed with the client, sealed under the storage key, and a signature that
// binds the session ID and the user ID to that secret. The server stores
// nothing about sessions.
#ifndef CRYPTO_ENGINE_SERVICE_SESSION_H_
#define CRYPTO_ENGINE_SERVICE_SESSION_H_

#include <string>
#include <string_view>

namespace cryptoengine::service {

struct Session {
  std::string ID;      // random UUID v4, canonical text
  std::string UserID;  // as the caller gave it
  std::string
      PublicKeyEncrypted;  // the server's ephemeral key, 65 bytes, in the clear
  std::string
      SharedKeyEncrypted;  // the shared secret sealed under the storage key
  std::string Signature;   // crypto::SessionSignature, 32 bytes

  const std::string& String() const { return ID; }

  // True when `signature` has the length and the bytes of Signature;
  // compares in constant time.
  bool ValidateSignature(std::string_view signature) const;
};

struct CreateSessionRequest {
  std::string UserID;
  std::string ClientPublicKey;  // uncompressed P-256 point, 65 bytes
};

struct CreateSessionResponse {
  service::Session Session;
};

}  // namespace cryptoengine::service

#endif  // CRYPTO_ENGINE_SERVICE_SESSION_H_
