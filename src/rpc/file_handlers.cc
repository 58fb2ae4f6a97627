// Handlers of the whole-file operations: the file in one message, sealed as
// one value.
#include "rpc/converters.h"
#include "rpc/server.h"

namespace cryptoengine::rpc {
namespace {

// Both persistent file operations answer with the same record.
template <typename Response>
void FileToProto(service::EncryptFileToPersistentResponse result,
                 Response& out) {
  // The result is taken by value so that its strings can be moved into the message; Data holds a
  // whole file, and a copy would need that memory twice.
  out.set_data(std::move(result.Data));
  out.set_fingerprint(std::move(result.Fingerprint));
  out.set_encryption_key_id(std::move(result.KeyID));
}

}  // namespace

Server::Reactor* Server::ReEncryptFileToSession(
    Context* context, const pb::ReEncryptFileToSessionRequest* request,
    pb::ReEncryptFileToSessionResponse* response) {
  // Serve gets two callables: the first turns the request into a service call, the second moves
  // the result into the response. The first keeps a pointer to this server, which must therefore
  // still exist when it runs.
  return Serve(
      queue_, context, request, response,
      [this](const CallContext& ctx,
             const pb::ReEncryptFileToSessionRequest& in) {
        // Presence is passed separately because in.session() yields an empty default message when
        // the field is unset, which alone could not be told from a session that was sent empty.
        return service_.ReEncryptFileToSession(
            ctx, {SessionFromProto(in.has_session(), in.session()), in.data()});
      },
      [](service::ReEncryptFileToSessionResponse result,
         pb::ReEncryptFileToSessionResponse& out) {
        out.set_data(std::move(result.Data));
      });
}

Server::Reactor* Server::EncryptFileToPersistent(
    Context* context, const pb::EncryptFileToPersistentRequest* request,
    pb::EncryptFileToPersistentResponse* response) {
  return Serve(
      queue_, context, request, response,
      [this](const CallContext& ctx,
             const pb::EncryptFileToPersistentRequest& in) {
        // This operation is given the data alone, with no session.
        return service_.EncryptFileToPersistent(ctx, {in.data()});
      },
      FileToProto<pb::EncryptFileToPersistentResponse>);
}

Server::Reactor* Server::ReEncryptFileToPersistent(
    Context* context, const pb::ReEncryptFileToPersistentRequest* request,
    pb::ReEncryptFileToPersistentResponse* response) {
  // The response type of FileToProto is spelled out below because Serve cannot deduce a callable
  // from a bare template name.
  return Serve(
      queue_, context, request, response,
      [this](const CallContext& ctx,
             const pb::ReEncryptFileToPersistentRequest& in) {
        return service_.ReEncryptFileToPersistent(
            ctx, {SessionFromProto(in.has_session(), in.session()), in.data()});
      },
      FileToProto<pb::ReEncryptFileToPersistentResponse>);
}

}  // namespace cryptoengine::rpc
