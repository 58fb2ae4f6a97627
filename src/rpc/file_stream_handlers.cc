// Handlers of the three bidirectional file streams: each checks its request
// header and starts the stream operation; file_stream.h does the rest.
#include "rpc/converters.h"
#include "rpc/file_stream.h"
#include "rpc/file_stream_checks.h"
#include "rpc/server.h"

namespace cryptoengine::rpc {
namespace {

using Started = std::expected<StartedStream, grpc::Status>;

// The stream a service operation's answer starts, with `chunk_size` in the
// response header.
template <typename Response>
Started StartedBy(Result<Response> started, uint32_t chunk_size) {
  // A failed start becomes the stream's status here, and the response is read only past this
  // point, since an empty result has no value to dereference.
  if (!started) return std::unexpected(newError(started.error()));
  // The values are matched to StartedStream by position, so their order must follow its
  // declaration. The operation is moved out of the response, and the substitution count travels as
  // decimal text: a count of 3 becomes "3".
  StartedStream stream{std::move(started->Operation), started->TotalSize,
                       chunk_size, "",
                       {{kStubSubstitutionsTrailer,
                         std::to_string(started->StubSubstitutions)}}};
  // Decided at compile time for each Response: where the type has no KeyID the branch is
  // discarded, so one helper serves both kinds of response.
  if constexpr (requires { started->KeyID; }) {
    stream.key_id = std::move(started->KeyID);
  }
  return stream;
}

// The chunk size of a stream to storage, once it and the total size pass.
std::expected<uint32_t, grpc::Status> CheckedChunkSize(const auto& header) {
  uint32_t chunk_size = 0;
  // The size handed back is the one validateChunkSize writes through the pointer, not the raw
  // header field. It is checked before the total size, so when both are bad the caller sees the
  // chunk size's status.
  if (grpc::Status s = validateChunkSize(header.chunk_size(), &chunk_size);
      !s.ok()) {
    return std::unexpected(s);
  }
  if (grpc::Status s = validateTotalSize(header.total_size()); !s.ok()) {
    return std::unexpected(s);
  }
  return chunk_size;
}

}  // namespace

Server::StreamReactor<pb::FileStreamToSessionRequest,
                      pb::FileStreamToSessionResponse>*
Server::ReEncryptFileStreamToSession(Context* context) {
  // The starter captures this Server by pointer, so the Server must still exist whenever the
  // starter runs.
  return ServeFileStream<pb::FileStreamToSessionRequest,
                         pb::FileStreamToSessionResponse>(
      calls_, queue_, context,
      [this](const pb::FileStreamToSessionRequest& first,
             const CallContext& ctx) -> Started {
        // Protobuf returns a default header when the message carries none, so a missing header
        // reaches the checks below as zero and empty fields.
        const pb::FileStreamToSessionHeader& header = first.header();
        std::string format;
        uint32_t chunk_size = 0;
        if (grpc::Status s = validateToSessionParams(
                header.encryption_format(), header.chunk_size(),
                header.total_size(), &format, &chunk_size);
            !s.ok()) {
          return std::unexpected(s);
        }
        // The same chunk_size goes to the service and to the response header, so the client is
        // told the size the operation was given. has_session() is passed along because session()
        // alone cannot tell an unset session from an empty one.
        return StartedBy(
            service_.ReEncryptFileStreamToSession(
                ctx, {SessionFromProto(header.has_session(), header.session()),
                      header.total_size(), chunk_size, std::move(format)}),
            chunk_size);
      });
}

Server::StreamReactor<pb::EncryptFileStreamToPersistentRequest,
                      pb::EncryptFileStreamToPersistentResponse>*
Server::EncryptFileStreamToPersistent(Context* context) {
  return ServeFileStream<pb::EncryptFileStreamToPersistentRequest,
                         pb::EncryptFileStreamToPersistentResponse>(
      calls_, queue_, context,
      [this](const pb::EncryptFileStreamToPersistentRequest& first,
             const CallContext& ctx) -> Started {
        const pb::EncryptFileStreamToPersistentHeader& header = first.header();
        auto chunk_size = CheckedChunkSize(header);
        // The error is wrapped anew because the two std::expected types hold different values.
        if (!chunk_size) return std::unexpected(chunk_size.error());
        return StartedBy(service_.EncryptFileStreamToPersistent(
                             ctx, {header.total_size(), *chunk_size}),
                         *chunk_size);
      });
}

Server::StreamReactor<pb::ReEncryptFileStreamToPersistentRequest,
                      pb::ReEncryptFileStreamToPersistentResponse>*
Server::ReEncryptFileStreamToPersistent(Context* context) {
  return ServeFileStream<pb::ReEncryptFileStreamToPersistentRequest,
                         pb::ReEncryptFileStreamToPersistentResponse>(
      calls_, queue_, context,
      [this](const pb::ReEncryptFileStreamToPersistentRequest& first,
             const CallContext& ctx) -> Started {
        const pb::ReEncryptFileStreamToPersistentHeader& header =
            first.header();
        auto chunk_size = CheckedChunkSize(header);
        if (!chunk_size) return std::unexpected(chunk_size.error());
        // Unlike the stream to a session, no format is passed here, so CheckedChunkSize covers the
        // header's numeric fields and the session goes to the service as SessionFromProto converts
        // it.
        return StartedBy(
            service_.ReEncryptFileStreamToPersistent(
                ctx, {SessionFromProto(header.has_session(), header.session()),
                      header.total_size(), *chunk_size}),
            *chunk_size);
      });
}

}  // namespace cryptoengine::rpc
