// Records of the inspection operations: a stored message or file to decrypt
// and hand to the DLP adapter with facts about it (see dlp/inspection.h).
#ifndef CRYPTO_ENGINE_SERVICE_INSPECT_H_
#define CRYPTO_ENGINE_SERVICE_INSPECT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dlp/inspection.h"

namespace cryptoengine::service {

using dlp::InspectFileInfo;
using dlp::InspectFileRequest;
using dlp::InspectMessageInfo;

// What the adapter was sent: `StubSubstitutions` counts the values at the
// paths that did not open and were sent as the stub text.
struct InspectMessageResponse {
  int64_t StubSubstitutions = 0;
};

struct InspectMessageRequest {
  std::string Data;
  // Which values to decrypt; the text inspected is that of the whole payload.
  std::vector<std::string> JSONPaths;
  std::optional<InspectMessageInfo> MessageInfo;
};

}  // namespace cryptoengine::service

#endif  // CRYPTO_ENGINE_SERVICE_INSPECT_H_
