// Records of the inspection operations: a stored message or file to decrypt
// and hand to the DLP adapter with facts about it (see dlp/inspection.h).
#ifndef CRYPTO_ENGINE_SERVICE_INSPECT_H_
#define CRYPTO_ENGINE_SERVICE_INSPECT_H_

#include <optional>
#include <string>
#include <vector>

#include "dlp/inspection.h"

namespace cryptoengine::service {

using dlp::InspectFileInfo;
using dlp::InspectFileRequest;
using dlp::InspectMessageInfo;

struct InspectMessageRequest {
  std::string Data;
  // Which values to decrypt; the text inspected is that of the whole payload.
  std::vector<std::string> JSONPaths;
  std::optional<InspectMessageInfo> MessageInfo;
};

}  // namespace cryptoengine::service

#endif  // CRYPTO_ENGINE_SERVICE_INSPECT_H_
