// The sentinel errors of the service; callers match them through any
// wrapping with Error::Is.
#ifndef CRYPTO_ENGINE_SERVICE_ERRORS_H_
#define CRYPTO_ENGINE_SERVICE_ERRORS_H_

#include <string>

#include "common/error.h"
#include "service/search.h"

namespace cryptoengine::service {

// "session required": a session-taking request came without a session.
inline Error ErrSessionRequired() {
  return Error::Sentinel(ErrKind::kSessionRequired, "session required");
}

// "invalid signature": a session record's signature does not match.
inline Error ErrInvalidSignature() {
  return Error::Sentinel(ErrKind::kInvalidSignature, "invalid signature");
}

// "broken public key": a client public key that is not a P-256 point.
inline Error ErrBrokenPublicKey() {
  return Error::Sentinel(ErrKind::kBrokenPublicKey, "broken public key");
}

// "search artefacts exceed <n> bytes": the hashed tokens, or the tsvector or
// tsquery text, of one call would be longer than kMaxSearchArtefactBytes
// (search.h). Of kind kLimitExceeded.
inline Error ErrSearchArtefactsTooLarge() {
  return Error::Sentinel(ErrKind::kLimitExceeded,
                         "search artefacts exceed " +
                             std::to_string(kMaxSearchArtefactBytes) +
                             " bytes");
}

}  // namespace cryptoengine::service

#endif  // CRYPTO_ENGINE_SERVICE_ERRORS_H_
