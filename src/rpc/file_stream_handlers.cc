// Handlers of the three bidirectional file streams: each reads and checks
// the request header, then hands the call to FileStream with the stream
// operation to start.
#include "rpc/converters.h"
#include "rpc/file_stream.h"
#include "rpc/file_stream_checks.h"
#include "rpc/server.h"

namespace cryptoengine::rpc {

grpc::Status Server::ReEncryptFileStreamToSession(
    grpc::ServerContext* context,
    grpc::ServerReaderWriter<pb::FileStreamToSessionResponse,
                             pb::FileStreamToSessionRequest>* stream) {
  return calls_.Stream(
      context,
      ContractMethodName<pb::FileStreamToSessionRequest,
                         pb::FileStreamToSessionResponse>(),
      [&](const CallContext& call, StreamEvents& events) {
        FileStream bridge(context, stream, events);
        pb::FileStreamToSessionRequest first;
        if (grpc::Status s = bridge.ReceiveHeader(&first); !s.ok()) return s;
        const pb::FileStreamToSessionHeader& header = first.header();
        std::string format;
        uint32_t chunk_size = 0;
        if (grpc::Status s = validateToSessionParams(
                header.encryption_format(), header.chunk_size(),
                header.total_size(), &format, &chunk_size);
            !s.ok()) {
          return s;
        }
        return bridge.Run(
            call, "cryptoengine::rpc::startReEncryptToSession",
            header.total_size(), chunk_size,
            [&](const CallContext& ctx,
                std::unique_ptr<ReadCloser> input) -> Result<StartedStream> {
              auto started = service_.ReEncryptFileStreamToSession(
                  ctx,
                  {SessionFromProto(header.has_session(), header.session()),
                   header.total_size(), chunk_size, std::move(input), format});
              if (!started) return Fail(started.error());
              return StartedStream{std::move(started->Output), nullptr, ""};
            });
      });
}

grpc::Status Server::EncryptFileStreamToPersistent(
    grpc::ServerContext* context,
    grpc::ServerReaderWriter<pb::EncryptFileStreamToPersistentResponse,
                             pb::EncryptFileStreamToPersistentRequest>*
        stream) {
  return calls_.Stream(
      context,
      ContractMethodName<pb::EncryptFileStreamToPersistentRequest,
                         pb::EncryptFileStreamToPersistentResponse>(),
      [&](const CallContext& call, StreamEvents& events) {
        FileStream bridge(context, stream, events);
        pb::EncryptFileStreamToPersistentRequest first;
        if (grpc::Status s = bridge.ReceiveHeader(&first); !s.ok()) return s;
        const pb::EncryptFileStreamToPersistentHeader& header = first.header();
        uint32_t chunk_size = 0;
        if (grpc::Status s =
                validateChunkSize(header.chunk_size(), &chunk_size);
            !s.ok()) {
          return s;
        }
        if (grpc::Status s = validateTotalSize(header.total_size()); !s.ok()) {
          return s;
        }
        return bridge.Run(
            call, "cryptoengine::rpc::startEncryptToPersistent",
            header.total_size(), chunk_size,
            [&](const CallContext& ctx,
                std::unique_ptr<ReadCloser> input) -> Result<StartedStream> {
              auto started = service_.EncryptFileStreamToPersistent(
                  ctx, {header.total_size(), chunk_size, std::move(input)});
              if (!started) return Fail(started.error());
              return StartedStream{std::move(started->Output),
                                   std::move(started->FingerprintCh),
                                   std::move(started->KeyID)};
            });
      });
}

grpc::Status Server::ReEncryptFileStreamToPersistent(
    grpc::ServerContext* context,
    grpc::ServerReaderWriter<pb::ReEncryptFileStreamToPersistentResponse,
                             pb::ReEncryptFileStreamToPersistentRequest>*
        stream) {
  return calls_.Stream(
      context,
      ContractMethodName<pb::ReEncryptFileStreamToPersistentRequest,
                         pb::ReEncryptFileStreamToPersistentResponse>(),
      [&](const CallContext& call, StreamEvents& events) {
        FileStream bridge(context, stream, events);
        pb::ReEncryptFileStreamToPersistentRequest first;
        if (grpc::Status s = bridge.ReceiveHeader(&first); !s.ok()) return s;
        const pb::ReEncryptFileStreamToPersistentHeader& header =
            first.header();
        uint32_t chunk_size = 0;
        if (grpc::Status s =
                validateChunkSize(header.chunk_size(), &chunk_size);
            !s.ok()) {
          return s;
        }
        if (grpc::Status s = validateTotalSize(header.total_size()); !s.ok()) {
          return s;
        }
        return bridge.Run(
            call, "cryptoengine::rpc::startReEncryptToPersistent",
            header.total_size(), chunk_size,
            [&](const CallContext& ctx,
                std::unique_ptr<ReadCloser> input) -> Result<StartedStream> {
              auto started = service_.ReEncryptFileStreamToPersistent(
                  ctx,
                  {SessionFromProto(header.has_session(), header.session()),
                   header.total_size(), chunk_size, std::move(input)});
              if (!started) return Fail(started.error());
              return StartedStream{std::move(started->Output),
                                   std::move(started->FingerprintCh),
                                   std::move(started->KeyID)};
            });
      });
}

}  // namespace cryptoengine::rpc
