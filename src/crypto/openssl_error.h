// Turns the crypto library's thread-local error queue into an Error.
#ifndef CRYPTO_ENGINE_CRYPTO_OPENSSL_ERROR_H_
#define CRYPTO_ENGINE_CRYPTO_OPENSSL_ERROR_H_

#include <string_view>

#include "common/error.h"

namespace cryptoengine::crypto {

// An Error with the text of the most recent queued library error, or
// `fallback` when the queue is empty. Empties the queue either way, so no
// stale entry reaches a later call on this thread.
Error OpenSslError(std::string_view fallback);

}  // namespace cryptoengine::crypto

#endif  // CRYPTO_ENGINE_CRYPTO_OPENSSL_ERROR_H_
