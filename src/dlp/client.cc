/*
 * Turns each inspection into one blocking gRPC call to the DLP adapter. InspectText sends a single
 * message; InspectFile writes a stream of an info message followed by data chunks. Both return
 * early for empty content or a missing organization, then build an OutboundCall, take a channel
 * through it and run a stub on its client context. That object has to outlive the RPC, because it
 * owns the client context and the callback that cancels it. Errors come back wrapped in the name
 * of the step that failed.
 */
#include "dlp/client.h"

#include <grpcpp/client_context.h>

#include <algorithm>
#include <stop_token>

#include "config/byte_size.h"
#include "grpcclient/client_interceptors.h"
#include "grpcclient/status.h"
#include "observability/spans.h"
#include "proto/grpc/dlp_adapter_service.grpc.pb.h"

namespace cryptoengine::dlp {
namespace {

namespace pb = ::dlp_adapter_service;
namespace spans = observability::spans;

using MetadataMap = google::protobuf::Map<std::string, std::string>;

// Every key is sent, with an empty value when its source is empty.
void SetCommonMetadata(const auto& info, MetadataMap& metadata) {
  // A template over `info`, because InspectMessageInfo and InspectFileInfo are unrelated types
  // that share these field names. Renaming a field in one of them breaks the build here.
  metadata["message_id"] = info.MessageID;
  metadata["sender_user_id"] = info.AuthorID;
  metadata["sender_user_ip"] = info.AuthorIP;
  metadata["sender_email"] = info.AuthorEmail;
  metadata["send_date"] = info.CreatedAt;
  metadata["chat_id"] = info.ConversationID;
  metadata["chat_name"] = info.ConversationName;
}

// One adapter call's context and client context: the call's time limit is
// the request time-out from now within the caller's own, and the caller's
// cancellation cancels it.
class OutboundCall {
 public:
  OutboundCall(const CallContext& ctx, std::chrono::nanoseconds timeout)
      : ctx_(ctx.WithDeadline(DeadlineAfter(timeout))),
        cancel_(ctx_.stop_token(), [this] { client_.TryCancel(); }) {
    // A deadline of max() means none, and the client context is then left without one. Otherwise
    // the remaining time is moved onto the system clock that gRPC is given here: with 5 s left,
    // the deadline is system now plus 5 s.
    if (ctx_.deadline() != CallContext::Clock::time_point::max()) {
      client_.set_deadline(std::chrono::system_clock::now() +
                           (ctx_.deadline() - CallContext::Clock::now()));
    }
    grpcclient::AttachCallContext(ctx_, client_);
  }

  // The channel of the pool's next connection; fails when none has
  // addresses before the call's time limit.
  Result<std::shared_ptr<grpc::Channel>> Channel(const grpcclient::ConnPool& pool) const {
    // A call whose time is already up is not started: gRPC could still
    // complete it before it notices the deadline.
    std::shared_ptr<grpc::Channel> channel;
    if (!ctx_.Done()) channel = pool.Get().Channel(ctx_);
    if (channel) return channel;
    // No channel means the call was already done or the pool gave none in time. A requested stop
    // takes precedence, so a call both cancelled and out of time reports CANCELLED.
    return Fail(grpcclient::StatusError(
        ctx_.stop_token().stop_requested()
            ? grpc::Status(grpc::StatusCode::CANCELLED, "context canceled")
            : grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                           "context deadline exceeded")));
  }

  grpc::ClientContext* client() { return &client_; }

 private:
  const CallContext ctx_;
  grpc::ClientContext client_;
  // Must stay the last member. It is built after client_, since a stop already requested runs the
  // callback at once, and destroyed before it, since its destructor waits for a callback running
  // on another thread.
  std::stop_callback<std::function<void()>> cancel_;
};

}  // namespace

Result<std::unique_ptr<Client>> Client::New(
    std::shared_ptr<const grpcclient::ConnPool> pool,
    std::chrono::nanoseconds request_timeout,
    std::string_view chunk_size_text) {
  Result<int64_t> chunk_size = config::ParseByteSize(chunk_size_text);
  if (!chunk_size) return Wrap("parsing chunk size", chunk_size.error());
  // A text can parse and still give no whole byte, as "0.5" does. A chunk size of zero would keep
  // the loop in InspectFile from advancing.
  if (*chunk_size <= 0) return Fail("chunk size value must be positive");
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Client>(
      new Client(std::move(pool), request_timeout, *chunk_size));
}

Status Client::InspectText(
    const CallContext& ctx, std::string_view text,
    const std::optional<InspectMessageInfo>& info) const {
  spans::ScopedSpan span = spans::Start(ctx);
  // Tested before the organization, so empty text succeeds even without `info`.
  if (text.empty()) return {};
  if (!info || info->OrganizationID.empty()) {
    return Fail("organization_id is required");
  }
  pb::InspectTextRequest request;
  request.set_organization_id(info->OrganizationID);
  request.set_mode(pb::INSPECTION_MODE_FAST);
  request.set_http_method(info->HTTPMethod);
  request.set_http_url(info->HTTPURL);
  SetCommonMetadata(*info, *request.mutable_metadata());
  request.set_content(std::string(text));

  // The request time-out starts counting here, after the request has been filled in. Using the
  // span's context rather than `ctx` ties the call to this span.
  OutboundCall call(span.context(), requestTimeout_);
  Result<std::shared_ptr<grpc::Channel>> channel = call.Channel(*pool_);
  if (!channel) return Wrap("inspecting text", channel.error());
  pb::DlpAdapterService::Stub stub(*channel);
  google::protobuf::Empty reply;
  const grpc::Status status = stub.InspectText(call.client(), request, &reply);
  if (!status.ok()) {
    return Fail(grpcclient::StatusError(status).Wrap("inspecting text"));
  }
  return {};
}

Status Client::InspectFile(const CallContext& ctx,
                           const InspectFileRequest& request) const {
  spans::ScopedSpan span = spans::Start(ctx);
  if (request.FileData.empty()) return {};
  if (!request.FileInfo || request.FileInfo->OrganizationID.empty()) {
    return Fail("organization_id is required");
  }
  const InspectFileInfo& info = *request.FileInfo;

  OutboundCall call(span.context(), requestTimeout_);
  Result<std::shared_ptr<grpc::Channel>> channel = call.Channel(*pool_);
  if (!channel) return Wrap("building stream", channel.error());
  pb::DlpAdapterService::Stub stub(*channel);
  google::protobuf::Empty reply;
  // The stream refers to both the client context and `reply`, so they are declared before it and
  // destroyed after it.
  std::unique_ptr<grpc::ClientWriter<pb::InspectFileRequest>> stream =
      stub.InspectFile(call.client(), &reply);
  // A failed write means the stream has ended; its status says why. An
  // adapter that answered success before reading everything accepted it.
  auto ended = [&](std::string_view step) -> Status {
    const grpc::Status status = stream->Finish();
    if (status.ok()) return {};
    return Fail(grpcclient::StatusError(status).Wrap(step));
  };

  pb::InspectFileRequest message;
  pb::InspectFileInfo* file_info = message.mutable_fileinfo();
  file_info->set_organization_id(info.OrganizationID);
  file_info->set_mode(pb::INSPECTION_MODE_FAST);
  file_info->set_http_method(info.HTTPMethod);
  file_info->set_http_url(info.HTTPURL);
  SetCommonMetadata(info, *file_info->mutable_metadata());
  (*file_info->mutable_metadata())["attachment_id"] = info.AttachmentID;
  // The size the caller claims, passed on without comparing it to FileData.size().
  file_info->set_filesize(info.FileSize);
  file_info->set_mime_type(info.MimeType);
  file_info->set_name(info.FileName);
  if (!stream->Write(message)) return ended("sending file info");

  const std::string_view data = request.FileData;
  // For 2500 bytes and a chunk size of 1000 the offsets are 0, 1000 and 2000, giving chunks of
  // 1000, 1000 and 500. For 2000 bytes the loop stops after two, so no empty chunk is sent.
  for (size_t offset = 0; offset < data.size();
       offset += static_cast<size_t>(chunkSize_)) {
    message.set_chunk(
        data.data() + offset,
        std::min(data.size() - offset, static_cast<size_t>(chunkSize_)));
    if (!stream->Write(message)) return ended("sending file chunk");
  }
  // Tells the adapter that no more chunks follow, so it can answer. Its result is not needed,
  // because Finish reports the final status of the stream either way.
  stream->WritesDone();
  if (grpc::Status status = stream->Finish(); !status.ok()) {
    return Fail(grpcclient::StatusError(status).Wrap("closing stream"));
  }
  return {};
}

}  // namespace cryptoengine::dlp
