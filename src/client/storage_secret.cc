/*
 * Creates storage secrets and computes their key identifiers; an identifier comes from a Scrambler
 * built from the secret's text for that one call.
 */
#include "client/storage_secret.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>

#include "common/base64.h"
#include "crypto/scrambler.h"

namespace cryptoengine::client {

Result<std::string> NewStorageSecret() {
  std::array<uint8_t, 32> bytes;
  // RAND_bytes reports success as 1 and may report failure as 0 or -1, so a plain truth test would
  // not do.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return Fail(Error("generating secret: the random source failed"));
  }
  std::string text =
      EncodeBase64(std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                    bytes.size()),
                   Base64Alphabet::kUrlSafe);
  // Only the raw copy is wiped; the returned text still carries the secret.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return text;
}

Result<std::string> StorageKeyID(std::string_view secret_text) {
  Result<std::unique_ptr<crypto::Scrambler>> scrambler =
      crypto::Scrambler::NewFromString(secret_text);
  if (!scrambler) return Fail(scrambler.error());
  return (*scrambler)->KeyID();
}

}  // namespace cryptoengine::client
