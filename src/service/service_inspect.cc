// Inspection operations: decrypt a stored message or file and hand its plain
// content to the DLP client. Without a DLP client they succeed at once. Each
// holds an inspection slot from before it decrypts until the client is done;
// the opened file is handed over as a view, never copied.
#include "json/schema_document.h"
#include "json/text_extract.h"
#include "observability/spans.h"
#include "service/open_failures.h"
#include "service/service.h"

namespace cryptoengine::service {

namespace spans = observability::spans;

Result<InspectMessageResponse> Service::InspectMessage(
    const CallContext& ctx, const InspectMessageRequest& request) const {
  spans::ScopedSpan span = spans::Start(ctx);
  if (!dlpClient_ || request.Data.empty()) return InspectMessageResponse{};
  Result<InspectionSlots::Slot> slot = inspections_->Acquire(span.context());
  if (!slot) return Fail(slot.error());
  OpenFailures failures(*this, span.context());
  Result<std::string> payload =
      decryptPaths(span.context(), request.Data, request.JSONPaths, failures);
  if (!payload) return Wrap("decrypting paths", payload.error());
  if (!json::ParseJSON(*payload)) {
    return Fail("inspect message payload must be valid JSON");
  }
  const InspectMessageResponse response{.StubSubstitutions = failures.count()};
  const std::string text = json::ExtractPlainTextFromFormattedContent(*payload);
  if (text.empty()) return response;
  if (Status inspected =
          dlpClient_->InspectText(span.context(), text, request.MessageInfo);
      !inspected) {
    return Fail(inspected.error());
  }
  return response;
}

Status Service::InspectFile(const CallContext& ctx,
                            const InspectFileRequest& request) const {
  spans::ScopedSpan span = spans::Start(ctx);
  if (!dlpClient_ || request.FileData.empty()) return {};
  Result<InspectionSlots::Slot> slot = inspections_->Acquire(span.context());
  if (!slot) return Fail(slot.error());
  Result<std::string> plaintext = storageKeys_->Decrypt(request.FileData);
  if (!plaintext) return Wrap("decrypting file", plaintext.error());
  InspectFileRequest plain{.FileData = *plaintext,
                           .FileInfo = request.FileInfo};
  if (plain.FileInfo) {
    plain.FileInfo->FileSize = static_cast<int64_t>(plain.FileData.size());
  }
  return dlpClient_->InspectFile(span.context(), plain);
}

}  // namespace cryptoengine::service
