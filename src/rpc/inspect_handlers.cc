// Handlers of the inspection operations: InspectMessage, InspectFile.
#include "rpc/converters.h"
#include "rpc/server.h"

namespace cryptoengine::rpc {

namespace {

// Keeps "no info sent" apart from "info sent with empty fields": an absent submessage gives
// nullopt, while a present but empty one gives a filled optional whose strings are empty.
std::optional<service::InspectMessageInfo> MessageInfoFromProto(
    const pb::InspectMessageRequest& request) {
  // Needed because message_info() on an unset field returns the default instance, which would look
  // like real but blank info.
  if (!request.has_message_info()) return std::nullopt;
  const pb::InspectMessageInfo& m = request.message_info();
  return service::InspectMessageInfo{.OrganizationID = m.organization_id(),
                                     .ConversationID = m.conversation_id(),
                                     .ConversationName = m.conversation_name(),
                                     .MessageID = m.message_id(),
                                     .AuthorID = m.author_id(),
                                     .AuthorEmail = m.author_email(),
                                     .AuthorIP = m.author_ip(),
                                     .CreatedAt = m.created_at(),
                                     .HTTPMethod = m.http_method(),
                                     .HTTPURL = m.http_url()};
}

// The file counterpart of MessageInfoFromProto, with the same rule for absence. It also carries
// the attachment ID and the file's name, size and MIME type.
std::optional<service::InspectFileInfo> FileInfoFromProto(
    const pb::InspectFileRequest& request) {
  if (!request.has_file_info()) return std::nullopt;
  const pb::InspectFileInfo& f = request.file_info();
  return service::InspectFileInfo{.OrganizationID = f.organization_id(),
                                  .ConversationID = f.conversation_id(),
                                  .ConversationName = f.conversation_name(),
                                  .MessageID = f.message_id(),
                                  .AttachmentID = f.attachment_id(),
                                  .AuthorID = f.author_id(),
                                  .AuthorEmail = f.author_email(),
                                  .AuthorIP = f.author_ip(),
                                  .CreatedAt = f.created_at(),
                                  .HTTPMethod = f.http_method(),
                                  .HTTPURL = f.http_url(),
                                  .FileName = f.file_name(),
                                  .FileSize = f.file_size(),
                                  .MimeType = f.mime_type()};
}

}  // namespace

// Returns the reactor that Serve creates. The outcome reaches the client through that reactor,
// with failures turned into a status by newError.
Server::Reactor* Server::InspectMessage(Context* context,
                                        const pb::InspectMessageRequest* request,
                                        google::protobuf::Empty* response) {
  // Uses inspections_ rather than queue_, so inspections waiting on the adapter do not hold up
  // tokenizing or comparing. The last argument does nothing but must be there: a successful result
  // carries a value, and Answer hands such a value to `respond`. AddStubTrailer has read the count
  // before that.
  return Serve(inspections_, context, request, response,
               [this](const CallContext& ctx,
                      const pb::InspectMessageRequest& in) {
                 return service_.InspectMessage(
                     ctx, {.Data = in.data(),
                           .JSONPaths = Paths(in.json_paths()),
                           .MessageInfo = MessageInfoFromProto(in)});
               },
               // The response is empty; the count goes in the trailer.
               [](service::InspectMessageResponse, google::protobuf::Empty&) {});
}

// Follows the same path and queue as InspectMessage, but for raw file bytes and without JSON
// paths.
Server::Reactor* Server::InspectFile(Context* context,
                                     const pb::InspectFileRequest* request,
                                     google::protobuf::Empty* response) {
  // No response conversion is passed, so Serve falls back to NoResponse, which cannot be called.
  // This compiles only while the service operation's success carries no value; if it came to
  // return one, a conversion would be needed here, as in InspectMessage.
  return Serve(
      inspections_, context, request, response,
      [this](const CallContext& ctx, const pb::InspectFileRequest& in) {
        return service_.InspectFile(ctx, {.FileData = in.file_data(),
                                          .FileInfo = FileInfoFromProto(in)});
      });
}

}  // namespace cryptoengine::rpc
