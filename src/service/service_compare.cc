// Comparison of stored values, initials and the storage key identifier.
#include <openssl/crypto.h>

#include <optional>

#include "service/initials.h"
#include "crypto/looks_encrypted.h"
#include "service/service.h"

namespace cryptoengine::service {

// Opens both values of each pair with the storage keys and compares the plaintexts, so one text
// sealed twice still compares equal though its sealed forms may differ.
CompareEncryptedResponse Service::CompareEncrypted(
    const CallContext& ctx, const CompareEncryptedRequest& request) const {
  CompareEncryptedResponse response;
  for (const auto& [key, pair] : request.Fields) {
    Result<std::string> old_plain =
        storageKeys_->DecodeAndDecrypt(pair.OldValue);
    Result<std::string> new_plain =
        storageKeys_->DecodeAndDecrypt(pair.NewValue);
    // A value that does not open makes the pair unequal, even when both sides are the same string.
    // The sizes must match first, since CRYPTO_memcmp reads the given length from both buffers;
    // its time does not depend on where they differ.
    bool equal = old_plain && new_plain &&
                 old_plain->size() == new_plain->size() &&
                 CRYPTO_memcmp(old_plain->data(), new_plain->data(),
                               old_plain->size()) == 0;
    response.Results[key].Equal = equal;
  }
  return response;
}

CalculateInitialsToPersistentResponse Service::CalculateInitialsToPersistent(
    const CallContext& ctx,
    const CalculateInitialsToPersistentRequest& request) const {
  CalculateInitialsToPersistentResponse response;
  for (const auto& [key, value] : request.Fields) {
    // A value that does not open counts as plain text.
    std::optional<std::string> plain;
    if (crypto::looksLikeBase64Encrypted(value)) {
      if (Result<std::string> opened = storageKeys_->DecodeAndDecrypt(value)) {
        plain = std::move(*opened);
      }
    }
    // An opened value that is empty still counts as opened: the choice tests the optional, not the
    // text.
    response.Initials[key] = ComputeInitials(plain ? *plain : value);
  }
  return response;
}

const std::string& Service::GetEncryptionKeyID() const {
  return storageScrambler_.KeyID();
}

}  // namespace cryptoengine::service
