// Handlers of the text operations: EncryptTextToPersistent,
// ReEncryptTextToSession, ReEncryptTextToPersistent, ValidateEncryptedText.
#include "observability/spans.h"
#include "rpc/converters.h"
#include "rpc/errors.h"
#include "rpc/server.h"

namespace cryptoengine::rpc {

namespace spans = observability::spans;

grpc::Status Server::EncryptTextToPersistent(
    grpc::ServerContext* context,
    const pb::EncryptTextToPersistentRequest* request,
    pb::EncryptTextToPersistentResponse* response) {
  return calls_.Unary(
      context, "EncryptTextToPersistent", [&](const CallContext& call) {
        spans::ScopedSpan span = spans::Start(call);
        Result<service::EncryptTextToPersistentResponse> result =
            service_.EncryptTextToPersistent(
                span.context(), {.Data = request->data(),
                                 .SensitiveDataPaths = Paths(
                                     request->sensitive_data_json_paths()),
                                 .JSONSchema = request->json_schema()});
        if (!result) return newError(result.error());
        response->set_data(std::move(result->Data));
        response->set_encryption_key_id(std::move(result->KeyID));
        SetValidationReport(result->ValidationReport, response);
        return grpc::Status::OK;
      });
}

grpc::Status Server::ReEncryptTextToSession(
    grpc::ServerContext* context,
    const pb::ReEncryptTextToSessionRequest* request,
    pb::ReEncryptTextToSessionResponse* response) {
  return calls_.Unary(
      context, "ReEncryptTextToSession", [&](const CallContext& call) {
        spans::ScopedSpan span = spans::Start(call);
        Result<service::ReEncryptTextToSessionResponse> result =
            service_.ReEncryptTextToSession(
                span.context(),
                {.Session = SessionFromProto(request->has_session(),
                                             request->session()),
                 .Data = request->data(),
                 .SensitiveDataPaths =
                     Paths(request->sensitive_data_json_paths()),
                 .EncryptEntireOutput = request->encrypt_entire_output(),
                 .DecryptEntireInput = request->decrypt_entire_input()});
        if (!result) return newError(result.error());
        response->set_data(std::move(result->Data));
        return grpc::Status::OK;
      });
}

grpc::Status Server::ReEncryptTextToPersistent(
    grpc::ServerContext* context,
    const pb::ReEncryptTextToPersistentRequest* request,
    pb::ReEncryptTextToPersistentResponse* response) {
  return calls_.Unary(
      context, "ReEncryptTextToPersistent", [&](const CallContext& call) {
        spans::ScopedSpan span = spans::Start(call);
        Result<service::ReEncryptTextToPersistentResponse> result =
            service_.ReEncryptTextToPersistent(
                span.context(),
                {.Session = SessionFromProto(request->has_session(),
                                             request->session()),
                 .Data = request->data(),
                 .SensitiveDataPaths =
                     Paths(request->sensitive_data_json_paths()),
                 .JSONSchema = request->json_schema(),
                 .DecryptEntireInput = request->decrypt_entire_input(),
                 .EncryptEntireOutput = request->encrypt_entire_output()});
        if (!result) return newError(result.error());
        response->set_data(std::move(result->Data));
        response->set_encryption_key_id(std::move(result->KeyID));
        SetValidationReport(result->ValidationReport, response);
        return grpc::Status::OK;
      });
}

grpc::Status Server::ValidateEncryptedText(
    grpc::ServerContext* context,
    const pb::ValidateEncryptedTextRequest* request,
    pb::ValidateEncryptedTextResponse* response) {
  return calls_.Unary(
      context, "ValidateEncryptedText", [&](const CallContext& call) {
        spans::ScopedSpan span = spans::Start(call);
        Result<service::ValidateEncryptedTextResponse> result =
            service_.ValidateEncryptedText(
                span.context(), {.Data = request->data(),
                                 .SensitiveDataPaths = Paths(
                                     request->sensitive_data_json_paths()),
                                 .JSONSchema = request->json_schema()});
        if (!result) return newError(result.error());
        SetValidationReport(result->ValidationReport, response);
        return grpc::Status::OK;
      });
}

}  // namespace cryptoengine::rpc
