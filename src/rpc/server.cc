/*
 * Implements the handlers for sessions, comparison, initials and the key ID, all on the general
 * queue. Except for the key ID, each gives Serve two lambdas: one converts the request and calls
 * the service, the other fills the response from a successful result. Serve supplies the span, the
 * stub trailer and the error status around them.
 */
#include "rpc/server.h"

#include "rpc/converters.h"

namespace cryptoengine::rpc {

Server::Reactor* Server::CreateSession(Context* context,
                                       const pb::CreateSessionRequest* request,
                                       pb::CreateSessionResponse* response) {
  return Serve(
      queue_, context, request, response,
      [this](const CallContext& ctx, const pb::CreateSessionRequest& in) {
        // The braces fill the service request by position, so the user ID must stay ahead of the
        // client's public key.
        return service_.CreateSession(
            ctx, {in.user_id(), in.client_public_key()});
      },
      [](service::CreateSessionResponse result,
         pb::CreateSessionResponse& out) {
        SessionToProto(result.Session, out.mutable_session());
      });
}

Server::Reactor* Server::CompareEncrypted(
    Context* context, const pb::CompareEncryptedRequest* request,
    pb::CompareEncryptedResponse* response) {
  return Serve(
      queue_, context, request, response,
      [this](const CallContext& ctx, const pb::CompareEncryptedRequest& in) {
        return service_.CompareEncrypted(ctx, CompareRequestFromProto(in));
      },
      [](service::CompareEncryptedResponse result,
         pb::CompareEncryptedResponse& out) {
        // Each compared key gets an entry even when the values differ: {a: equal, b: different}
        // yields two entries, b with equal false. A client can thus tell "different" from "not
        // compared".
        for (const auto& [key, compared] : result.Results) {
          (*out.mutable_results())[key].set_equal(compared.Equal);
        }
      });
}

Server::Reactor* Server::CalculateInitialsToPersistent(
    Context* context, const pb::CalculateInitialsToPersistentRequest* request,
    pb::CalculateInitialsToPersistentResponse* response) {
  return Serve(
      queue_, context, request, response,
      [this](const CallContext& ctx,
             const pb::CalculateInitialsToPersistentRequest& in) {
        // Builds the service's own field container from the request's entries.
        return service_.CalculateInitialsToPersistent(
            ctx, {.Fields = {in.fields().begin(), in.fields().end()}});
      },
      [](service::CalculateInitialsToPersistentResponse result,
         pb::CalculateInitialsToPersistentResponse& out) {
        out.mutable_initials()->insert(result.Initials.begin(),
                                       result.Initials.end());
      });
}

// Calls ServeUnary directly, so it must itself supply what Serve would: the method name, the
// request size and the final status.
Server::Reactor* Server::GetEncryptionKeyID(
    Context* context, const google::protobuf::Empty* request,
    pb::GetEncryptionKeyIDResponse* response) {
  // The one handler without a span of its own: it only reads a value.
  return ServeUnary(
      calls_, queue_, context,
      ContractMethodName<google::protobuf::Empty,
                         pb::GetEncryptionKeyIDResponse>(),
      static_cast<int64_t>(request->ByteSizeLong()),
      [this, response](const CallContext&) {
        response->set_encryption_key_id(service_.GetEncryptionKeyID());
        return grpc::Status::OK;
      });
}

}  // namespace cryptoengine::rpc
