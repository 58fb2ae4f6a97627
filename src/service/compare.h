// Records of the comparison, initials and key identifier operations.
#ifndef CRYPTO_ENGINE_SERVICE_COMPARE_H_
#define CRYPTO_ENGINE_SERVICE_COMPARE_H_

#include <map>
#include <string>

namespace cryptoengine::service {

// Two stored values (base64 of sealed values).
struct EncryptedPair {
  std::string OldValue;
  std::string NewValue;
};

struct CompareEncryptedRequest {
  std::map<std::string, EncryptedPair> Fields;  // keyed by the caller's labels
};

struct CompareResult {
  bool Equal = false;
};

struct CompareEncryptedResponse {
  std::map<std::string, CompareResult> Results;  // one per request key
};

struct CalculateInitialsToPersistentRequest {
  std::map<std::string, std::string> Fields;
};

struct CalculateInitialsToPersistentResponse {
  std::map<std::string, std::string> Initials;
};

}  // namespace cryptoengine::service

#endif  // CRYPTO_ENGINE_SERVICE_COMPARE_H_
