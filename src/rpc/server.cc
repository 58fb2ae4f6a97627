#include "rpc/server.h"

#include "observability/spans.h"
#include "rpc/converters.h"
#include "rpc/errors.h"

namespace cryptoengine::rpc {

namespace spans = observability::spans;

grpc::Status Server::CreateSession(grpc::ServerContext* context,
                                   const pb::CreateSessionRequest* request,
                                   pb::CreateSessionResponse* response) {
  return calls_.Unary(context, "CreateSession", [&](const CallContext& call) {
    spans::ScopedSpan span = spans::Start(call);
    Result<service::CreateSessionResponse> result = service_.CreateSession(
        span.context(), {request->user_id(), request->client_public_key()});
    if (!result) return newError(result.error());
    SessionToProto(result->Session, response->mutable_session());
    return grpc::Status::OK;
  });
}

grpc::Status Server::CompareEncrypted(
    grpc::ServerContext* context, const pb::CompareEncryptedRequest* request,
    pb::CompareEncryptedResponse* response) {
  return calls_.Unary(
      context, "CompareEncrypted", [&](const CallContext& call) {
        spans::ScopedSpan span = spans::Start(call);
        service::CompareEncryptedResponse result = service_.CompareEncrypted(
            span.context(), CompareRequestFromProto(*request));
        for (const auto& [key, compared] : result.Results) {
          (*response->mutable_results())[key].set_equal(compared.Equal);
        }
        return grpc::Status::OK;
      });
}

grpc::Status Server::CalculateInitialsToPersistent(
    grpc::ServerContext* context,
    const pb::CalculateInitialsToPersistentRequest* request,
    pb::CalculateInitialsToPersistentResponse* response) {
  return calls_.Unary(
      context, "CalculateInitialsToPersistent", [&](const CallContext& call) {
        spans::ScopedSpan span = spans::Start(call);
        service::CalculateInitialsToPersistentRequest fields;
        fields.Fields.insert(request->fields().begin(),
                             request->fields().end());
        service::CalculateInitialsToPersistentResponse result =
            service_.CalculateInitialsToPersistent(span.context(), fields);
        response->mutable_initials()->insert(result.Initials.begin(),
                                             result.Initials.end());
        return grpc::Status::OK;
      });
}

grpc::Status Server::GetEncryptionKeyID(
    grpc::ServerContext* context, const google::protobuf::Empty*,
    pb::GetEncryptionKeyIDResponse* response) {
  // The one handler without a span of its own.
  return calls_.Unary(context, "GetEncryptionKeyID", [&](const CallContext&) {
    response->set_encryption_key_id(service_.GetEncryptionKeyID());
    return grpc::Status::OK;
  });
}

}  // namespace cryptoengine::rpc
