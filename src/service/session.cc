/*
 * Checks a session's signature in time that does not depend on where the bytes differ.
 */
#include "service/session.h"

#include <openssl/crypto.h>

namespace cryptoengine::service {

bool Session::ValidateSignature(std::string_view candidate) const {
  // The size test must come first: `CRYPTO_memcmp` reads `Signature.size()` bytes from both sides.
  return candidate.size() == Signature.size() &&
         CRYPTO_memcmp(candidate.data(), Signature.data(), Signature.size()) ==
             0;
}

}  // namespace cryptoengine::service
