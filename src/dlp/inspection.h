// What the crypto service hands the DLP adapter for inspection, and the
// capability through which it does so.
//
// Pure declarations: the service depends on these alone, never on the gRPC
// client behind them (dlp/client.h).
#ifndef CRYPTO_ENGINE_DLP_INSPECTION_H_
#define CRYPTO_ENGINE_DLP_INSPECTION_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/call_context.h"
#include "common/error.h"

namespace cryptoengine::dlp {

// Facts about a message and its author.
struct InspectMessageInfo {
  std::string OrganizationID;
  std::string ConversationID;
  std::string ConversationName;
  std::string MessageID;
  std::string AuthorID;
  std::string AuthorEmail;
  std::string AuthorIP;
  std::string CreatedAt;
  std::string HTTPMethod;
  std::string HTTPURL;
};

// Facts about an attachment, its message and its author.
struct InspectFileInfo {
  std::string OrganizationID;
  std::string ConversationID;
  std::string ConversationName;
  std::string MessageID;
  std::string AttachmentID;
  std::string AuthorID;
  std::string AuthorEmail;
  std::string AuthorIP;
  std::string CreatedAt;
  std::string HTTPMethod;
  std::string HTTPURL;
  std::string FileName;
  int64_t FileSize = 0;
  std::string MimeType;
};

// FileData is a view: its owner keeps it alive for the call.
struct InspectFileRequest {
  std::string_view FileData;
  std::optional<InspectFileInfo> FileInfo;
};

// Delivers plain content to the DLP adapter. Success means the adapter
// accepted it; there is no verdict. Safe for concurrent use.
class DLPClient {
 public:
  virtual ~DLPClient() = default;

  // Empty `text` succeeds without a call. Failures:
  // "organization_id is required", "inspecting text: <cause>".
  virtual Status InspectText(
      const CallContext& ctx, std::string_view text,
      const std::optional<InspectMessageInfo>& info) const = 0;

  // Empty FileData succeeds without a call. Failures:
  // "organization_id is required", "building stream: <cause>",
  // "sending file info: <cause>", "sending file chunk: <cause>",
  // "closing stream: <cause>".
  virtual Status InspectFile(const CallContext& ctx,
                             const InspectFileRequest& request) const = 0;
};

}  // namespace cryptoengine::dlp

#endif  // CRYPTO_ENGINE_DLP_INSPECTION_H_
