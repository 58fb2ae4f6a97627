// Records of the text operations. A payload travels in whole form (one
// sealed value, raw bytes) or in path form (JSON whose non-empty string
// values at the request's paths are sealed values in base64 text).
//
// A value at a path that looks sealed but does not open never fails an
// operation: it is replaced by the configured stub text. The responses of
// the operations that open values count these replacements in
// `StubSubstitutions`; a result with a count above 0 has lost data and must
// not be stored in place of its input.
#ifndef CRYPTO_ENGINE_SERVICE_TEXT_H_
#define CRYPTO_ENGINE_SERVICE_TEXT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/validation_report.h"
#include "service/session.h"

namespace cryptoengine::service {

using json::ValidationReport;

struct EncryptTextToPersistentRequest {
  std::string Data;
  std::vector<std::string> SensitiveDataPaths;
  std::string JSONSchema;
};

struct EncryptTextToPersistentResponse {
  std::string Data;
  std::string KeyID;
  std::optional<json::ValidationReport>
      ValidationReport;  // none without a schema
};

struct ReEncryptTextToSessionRequest {
  std::optional<service::Session> Session;
  std::string Data;
  std::vector<std::string> SensitiveDataPaths;
  bool EncryptEntireOutput = false;
  bool DecryptEntireInput = false;
};

struct ReEncryptTextToSessionResponse {
  std::string Data;
  int64_t StubSubstitutions = 0;  // see the top of this file
};

struct ReEncryptTextToPersistentRequest {
  std::optional<service::Session> Session;
  std::string Data;
  std::vector<std::string> SensitiveDataPaths;
  std::string JSONSchema;
  bool DecryptEntireInput = false;
  bool EncryptEntireOutput = false;
};

struct ReEncryptTextToPersistentResponse {
  std::string Data;
  std::string KeyID;
  std::optional<json::ValidationReport> ValidationReport;
  int64_t StubSubstitutions = 0;  // see the top of this file
};

struct ValidateEncryptedTextRequest {
  std::string Data;
  std::vector<std::string> SensitiveDataPaths;
  std::string JSONSchema;
};

struct ValidateEncryptedTextResponse {
  std::optional<json::ValidationReport> ValidationReport;
  int64_t StubSubstitutions = 0;  // see the top of this file
};

}  // namespace cryptoengine::service

#endif  // CRYPTO_ENGINE_SERVICE_TEXT_H_
