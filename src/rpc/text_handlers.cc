// Handlers of the text operations: EncryptTextToPersistent,
// ReEncryptTextToSession, ReEncryptTextToPersistent, ValidateEncryptedText.
#include "rpc/converters.h"
#include "rpc/server.h"

namespace cryptoengine::rpc {
namespace {

// Both persistent text operations answer with the same fields.
template <typename Result, typename Response>
void PersistentTextToProto(Result result, Response& out) {
  // `result` is taken by value and used up here: its strings are moved into the message, so a
  // large payload isn't copied once more. The moves leave the validation report, a member of its
  // own, intact for the last step.
  out.set_data(std::move(result.Data));
  out.set_encryption_key_id(std::move(result.KeyID));
  SetValidationReport(result.ValidationReport, &out);
}

}  // namespace

// Supplies two callables to Serve: the first builds the service record from the protobuf request
// and calls the service, the second fills the protobuf response. The second takes a bare response
// record, not a Result, so it has no error case to handle.
Server::Reactor* Server::EncryptTextToPersistent(
    Context* context, const pb::EncryptTextToPersistentRequest* request,
    pb::EncryptTextToPersistentResponse* response) {
  // The template arguments of PersistentTextToProto are spelled out because a bare template name
  // can't be deduced as an argument of Serve.
  return Serve(
      queue_, context, request, response,
      [this](const CallContext& ctx,
             const pb::EncryptTextToPersistentRequest& in) {
        // Designated initializers must follow the order in which the record declares its fields,
        // so reordering the record breaks this call at compile time.
        return service_.EncryptTextToPersistent(
            ctx, {.Data = in.data(),
                  .SensitiveDataPaths = Paths(in.sensitive_data_json_paths()),
                  .JSONSchema = in.json_schema()});
      },
      PersistentTextToProto<service::EncryptTextToPersistentResponse,
                            pb::EncryptTextToPersistentResponse>);
}

Server::Reactor* Server::ReEncryptTextToSession(
    Context* context, const pb::ReEncryptTextToSessionRequest* request,
    pb::ReEncryptTextToSessionResponse* response) {
  return Serve(
      queue_, context, request, response,
      [this](const CallContext& ctx,
             const pb::ReEncryptTextToSessionRequest& in) {
        // has_session() goes along with session() because protobuf returns a default message for
        // an unset field; by session() alone, an absent session would look like an empty one.
        return service_.ReEncryptTextToSession(
            ctx,
            {.Session = SessionFromProto(in.has_session(), in.session()),
             .Data = in.data(),
             .SensitiveDataPaths = Paths(in.sensitive_data_json_paths()),
             .EncryptEntireOutput = in.encrypt_entire_output(),
             .DecryptEntireInput = in.decrypt_entire_input()});
      },
      [](service::ReEncryptTextToSessionResponse result,
         pb::ReEncryptTextToSessionResponse& out) {
        // The data is all this operation returns to the caller: neither a key identifier nor a
        // validation report is set, unlike in the persistent operations.
        out.set_data(std::move(result.Data));
      });
}

Server::Reactor* Server::ReEncryptTextToPersistent(
    Context* context, const pb::ReEncryptTextToPersistentRequest* request,
    pb::ReEncryptTextToPersistentResponse* response) {
  return Serve(
      queue_, context, request, response,
      [this](const CallContext& ctx,
             const pb::ReEncryptTextToPersistentRequest& in) {
        // The two flags stand in the opposite order from the one in ReEncryptTextToSession, since
        // each list follows its own record. Keep the names when copying between the handlers.
        return service_.ReEncryptTextToPersistent(
            ctx,
            {.Session = SessionFromProto(in.has_session(), in.session()),
             .Data = in.data(),
             .SensitiveDataPaths = Paths(in.sensitive_data_json_paths()),
             .JSONSchema = in.json_schema(),
             .DecryptEntireInput = in.decrypt_entire_input(),
             .EncryptEntireOutput = in.encrypt_entire_output()});
      },
      PersistentTextToProto<service::ReEncryptTextToPersistentResponse,
                            pb::ReEncryptTextToPersistentResponse>);
}

Server::Reactor* Server::ValidateEncryptedText(
    Context* context, const pb::ValidateEncryptedTextRequest* request,
    pb::ValidateEncryptedTextResponse* response) {
  // The lambda captures `this`, as in the other handlers, so the server and its service must
  // outlive the call.
  return Serve(
      queue_, context, request, response,
      [this](const CallContext& ctx,
             const pb::ValidateEncryptedTextRequest& in) {
        return service_.ValidateEncryptedText(
            ctx, {.Data = in.data(),
                  .SensitiveDataPaths = Paths(in.sensitive_data_json_paths()),
                  .JSONSchema = in.json_schema()});
      },
      [](service::ValidateEncryptedTextResponse result,
         pb::ValidateEncryptedTextResponse& out) {
        // Only the report goes back; the response gets no data or key identifier.
        SetValidationReport(result.ValidationReport, &out);
      });
}

}  // namespace cryptoengine::rpc
