// Operator helpers for the storage secret: a new secret and the key
// identifier of a secret, computed as the service computes them.
#ifndef CRYPTO_ENGINE_CLIENT_STORAGE_SECRET_H_
#define CRYPTO_ENGINE_CLIENT_STORAGE_SECRET_H_

#include <string>
#include <string_view>

#include "common/error.h"

namespace cryptoengine::client {

// 32 bytes from the secure random source as URL-safe base64 with padding
// (44 characters): the form the service's configuration takes. Fails only
// when the random source does.
Result<std::string> NewStorageSecret();

// The key identifier the service reports while `secret_text` is its storage
// secret (GetEncryptionKeyID, encryption_key_id). Fails as the service fails
// at start-up for the same secret ("decoding secret: ...", "empty secret").
Result<std::string> StorageKeyID(std::string_view secret_text);

}  // namespace cryptoengine::client

#endif  // CRYPTO_ENGINE_CLIENT_STORAGE_SECRET_H_
