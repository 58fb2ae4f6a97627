/*
 * Copies data between the contract's protobuf messages and the service layer's structs, field by
 * field. The FromProto functions return new values, while the ToProto ones fill a message that the
 * caller supplies.
 */
#include "rpc/converters.h"

namespace cryptoengine::rpc {

// Presence is passed separately because reading an unset message field gives a default instance,
// which looks just like a session with empty fields.
std::optional<service::Session> SessionFromProto(
    bool present, const qm_crypto_engine::Session& message) {
  if (!present) return std::nullopt;
  return service::Session{
      .ID = message.id(),
      .UserID = message.user_id(),
      .PublicKeyEncrypted = message.public_key_encrypted(),
      .SharedKeyEncrypted = message.shared_key_encrypted(),
      .Signature = message.signature(),
  };
}

void SessionToProto(const service::Session& session,
                    qm_crypto_engine::Session* message) {
  message->set_id(session.ID);
  message->set_user_id(session.UserID);
  message->set_public_key_encrypted(session.PublicKeyEncrypted);
  message->set_shared_key_encrypted(session.SharedKeyEncrypted);
  message->set_signature(session.Signature);
}

service::CompareEncryptedRequest CompareRequestFromProto(
    const qm_crypto_engine::CompareEncryptedRequest& message) {
  service::CompareEncryptedRequest request;
  for (const auto& [key, pair] : message.fields()) {
    // Filled by position, old value first. Map iteration has no fixed order, which does not matter
    // as each pair is stored under its own key.
    request.Fields[key] = {pair.old_value(), pair.new_value()};
  }
  return request;
}

// A number the enum does not define becomes kUnspecified, not an error.
service::TsqueryType TsqueryTypeFromProto(int type) {
  switch (type) {
    case qm_crypto_engine::TSQUERY_TYPE_SPELLING:
      return service::TsqueryType::kSpelling;
    case qm_crypto_engine::TSQUERY_TYPE_WORDS:
      return service::TsqueryType::kWords;
    default:
      return service::TsqueryType::kUnspecified;
  }
}

// Copies the strings, so the result does not depend on the message's lifetime.
std::vector<std::string> Paths(
    const google::protobuf::RepeatedPtrField<std::string>& paths) {
  return {paths.begin(), paths.end()};
}

std::vector<service::EncryptedMessage> MessagesFromProto(
    const qm_crypto_engine::PrepareSearchResultsRequest& message) {
  std::vector<service::EncryptedMessage> messages;
  messages.reserve(message.messages_size());
  for (const auto& hit : message.messages()) {
    // Also filled by position: id, data and paths must follow the member order of
    // EncryptedMessage.
    messages.push_back({hit.id(), hit.data(), Paths(hit.json_paths())});
  }
  return messages;
}

void SearchResultToProto(const service::SearchResultItem& item,
                         qm_crypto_engine::SearchResultItem* message) {
  message->set_message_id(item.MessageID);
  // Highlights are appended while the setters overwrite, so a reused message would keep its old
  // highlights.
  for (const std::string& highlight : item.Highlights) {
    message->add_highlights(highlight);
  }
  message->set_snippet(item.Snippet);
}

void ReportToProto(const service::ValidationReport& report,
                   qm_crypto_engine::ValidationReport* message) {
  message->set_valid(report.Valid);
  // Errors keep the report's order and are copied whatever Valid says.
  for (const auto& error : report.Errors) {
    auto* entry = message->add_errors();
    entry->set_path(error.Path);
    entry->set_message(error.Message);
    entry->set_keyword(error.Keyword);
  }
}

}  // namespace cryptoengine::rpc
