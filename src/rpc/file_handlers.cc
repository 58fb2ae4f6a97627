// Handlers of the whole-file operations: the file in one message, sealed as
// one value.
#include "observability/spans.h"
#include "rpc/converters.h"
#include "rpc/errors.h"
#include "rpc/server.h"

namespace cryptoengine::rpc {

namespace spans = observability::spans;

grpc::Status Server::ReEncryptFileToSession(
    grpc::ServerContext* context,
    const pb::ReEncryptFileToSessionRequest* request,
    pb::ReEncryptFileToSessionResponse* response) {
  return calls_.Unary(
      context, "ReEncryptFileToSession", [&](const CallContext& call) {
        spans::ScopedSpan span = spans::Start(call);
        Result<service::ReEncryptFileToSessionResponse> result =
            service_.ReEncryptFileToSession(
                span.context(),
                {SessionFromProto(request->has_session(), request->session()),
                 request->data()});
        if (!result) return newError(result.error());
        response->set_data(std::move(result->Data));
        return grpc::Status::OK;
      });
}

grpc::Status Server::EncryptFileToPersistent(
    grpc::ServerContext* context,
    const pb::EncryptFileToPersistentRequest* request,
    pb::EncryptFileToPersistentResponse* response) {
  return calls_.Unary(
      context, "EncryptFileToPersistent", [&](const CallContext& call) {
        spans::ScopedSpan span = spans::Start(call);
        Result<service::EncryptFileToPersistentResponse> result =
            service_.EncryptFileToPersistent(span.context(), {request->data()});
        if (!result) return newError(result.error());
        response->set_data(std::move(result->Data));
        response->set_fingerprint(std::move(result->Fingerprint));
        response->set_encryption_key_id(std::move(result->KeyID));
        return grpc::Status::OK;
      });
}

grpc::Status Server::ReEncryptFileToPersistent(
    grpc::ServerContext* context,
    const pb::ReEncryptFileToPersistentRequest* request,
    pb::ReEncryptFileToPersistentResponse* response) {
  return calls_.Unary(
      context, "ReEncryptFileToPersistent", [&](const CallContext& call) {
        spans::ScopedSpan span = spans::Start(call);
        Result<service::ReEncryptFileToPersistentResponse> result =
            service_.ReEncryptFileToPersistent(
                span.context(),
                {SessionFromProto(request->has_session(), request->session()),
                 request->data()});
        if (!result) return newError(result.error());
        response->set_data(std::move(result->Data));
        response->set_fingerprint(std::move(result->Fingerprint));
        response->set_encryption_key_id(std::move(result->KeyID));
        return grpc::Status::OK;
      });
}

}  // namespace cryptoengine::rpc
