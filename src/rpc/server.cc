#include "rpc/server.h"

#include <string_view>

namespace cryptoengine::rpc {
namespace {

grpc::Status Unimplemented(std::string_view method) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                      "method " + std::string(method) + " not implemented");
}

}  // namespace

grpc::Status Server::CreateSession(grpc::ServerContext*,
                                   const pb::CreateSessionRequest*,
                                   pb::CreateSessionResponse*) {
  return Unimplemented("CreateSession");
}

grpc::Status Server::ReEncryptTextToSession(
    grpc::ServerContext*, const pb::ReEncryptTextToSessionRequest*,
    pb::ReEncryptTextToSessionResponse*) {
  return Unimplemented("ReEncryptTextToSession");
}

grpc::Status Server::EncryptTextToPersistent(
    grpc::ServerContext*, const pb::EncryptTextToPersistentRequest*,
    pb::EncryptTextToPersistentResponse*) {
  return Unimplemented("EncryptTextToPersistent");
}

grpc::Status Server::ReEncryptTextToPersistent(
    grpc::ServerContext*, const pb::ReEncryptTextToPersistentRequest*,
    pb::ReEncryptTextToPersistentResponse*) {
  return Unimplemented("ReEncryptTextToPersistent");
}

grpc::Status Server::ReEncryptFileToSession(
    grpc::ServerContext*, const pb::ReEncryptFileToSessionRequest*,
    pb::ReEncryptFileToSessionResponse*) {
  return Unimplemented("ReEncryptFileToSession");
}

grpc::Status Server::EncryptFileToPersistent(
    grpc::ServerContext*, const pb::EncryptFileToPersistentRequest*,
    pb::EncryptFileToPersistentResponse*) {
  return Unimplemented("EncryptFileToPersistent");
}

grpc::Status Server::ReEncryptFileToPersistent(
    grpc::ServerContext*, const pb::ReEncryptFileToPersistentRequest*,
    pb::ReEncryptFileToPersistentResponse*) {
  return Unimplemented("ReEncryptFileToPersistent");
}

grpc::Status Server::ReEncryptFileStreamToSession(
    grpc::ServerContext*,
    grpc::ServerReaderWriter<pb::FileStreamToSessionResponse,
                             pb::FileStreamToSessionRequest>*) {
  return Unimplemented("ReEncryptFileStreamToSession");
}

grpc::Status Server::EncryptFileStreamToPersistent(
    grpc::ServerContext*,
    grpc::ServerReaderWriter<pb::EncryptFileStreamToPersistentResponse,
                             pb::EncryptFileStreamToPersistentRequest>*) {
  return Unimplemented("EncryptFileStreamToPersistent");
}

grpc::Status Server::ReEncryptFileStreamToPersistent(
    grpc::ServerContext*,
    grpc::ServerReaderWriter<pb::ReEncryptFileStreamToPersistentResponse,
                             pb::ReEncryptFileStreamToPersistentRequest>*) {
  return Unimplemented("ReEncryptFileStreamToPersistent");
}

grpc::Status Server::InspectMessage(grpc::ServerContext*,
                                    const pb::InspectMessageRequest*,
                                    google::protobuf::Empty*) {
  return Unimplemented("InspectMessage");
}

grpc::Status Server::InspectFile(grpc::ServerContext*,
                                 const pb::InspectFileRequest*,
                                 google::protobuf::Empty*) {
  return Unimplemented("InspectFile");
}

grpc::Status Server::TokenizeQuery(grpc::ServerContext*,
                                   const pb::TokenizeQueryRequest*,
                                   pb::TokenizeResponse*) {
  return Unimplemented("TokenizeQuery");
}

grpc::Status Server::TokenizeContent(grpc::ServerContext*,
                                     const pb::TokenizeContentRequest*,
                                     pb::TokenizeResponse*) {
  return Unimplemented("TokenizeContent");
}

grpc::Status Server::BuildTsquery(grpc::ServerContext*,
                                  const pb::BuildTsqueryRequest*,
                                  pb::BuildTsqueryResponse*) {
  return Unimplemented("BuildTsquery");
}

grpc::Status Server::BuildTsvector(grpc::ServerContext*,
                                   const pb::BuildTsvectorRequest*,
                                   pb::BuildTsvectorResponse*) {
  return Unimplemented("BuildTsvector");
}

grpc::Status Server::PrepareSearchResults(
    grpc::ServerContext*, const pb::PrepareSearchResultsRequest*,
    pb::PrepareSearchResultsResponse*) {
  return Unimplemented("PrepareSearchResults");
}

grpc::Status Server::CompareEncrypted(grpc::ServerContext*,
                                      const pb::CompareEncryptedRequest*,
                                      pb::CompareEncryptedResponse*) {
  return Unimplemented("CompareEncrypted");
}

grpc::Status Server::ValidateEncryptedText(
    grpc::ServerContext*, const pb::ValidateEncryptedTextRequest*,
    pb::ValidateEncryptedTextResponse*) {
  return Unimplemented("ValidateEncryptedText");
}

grpc::Status Server::CalculateInitialsToPersistent(
    grpc::ServerContext*, const pb::CalculateInitialsToPersistentRequest*,
    pb::CalculateInitialsToPersistentResponse*) {
  return Unimplemented("CalculateInitialsToPersistent");
}

grpc::Status Server::GetEncryptionKeyID(grpc::ServerContext*,
                                        const google::protobuf::Empty*,
                                        pb::GetEncryptionKeyIDResponse*) {
  return Unimplemented("GetEncryptionKeyID");
}

}  // namespace cryptoengine::rpc
