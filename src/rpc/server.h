// The handler object registered for qm_crypto_engine.CryptoEngineService.
//
// Each method copies its request into a call of the crypto service.
#ifndef CRYPTO_ENGINE_RPC_SERVER_H_
#define CRYPTO_ENGINE_RPC_SERVER_H_

#include "proto/grpc/crypto_engine_service.grpc.pb.h"
#include "rpc/call_runner.h"
#include "service/crypto_service.h"

namespace cryptoengine::rpc {

namespace pb = ::qm_crypto_engine;

class Server final : public pb::CryptoEngineService::Service {
 public:
  // `service` must outlive the server.
  Server(CallRunner calls, const service::CryptoService& service)
      : calls_(std::move(calls)), service_(service) {}

  grpc::Status CreateSession(grpc::ServerContext*,
                             const pb::CreateSessionRequest*,
                             pb::CreateSessionResponse*) override;
  grpc::Status ReEncryptTextToSession(
      grpc::ServerContext*, const pb::ReEncryptTextToSessionRequest*,
      pb::ReEncryptTextToSessionResponse*) override;
  grpc::Status EncryptTextToPersistent(
      grpc::ServerContext*, const pb::EncryptTextToPersistentRequest*,
      pb::EncryptTextToPersistentResponse*) override;
  grpc::Status ReEncryptTextToPersistent(
      grpc::ServerContext*, const pb::ReEncryptTextToPersistentRequest*,
      pb::ReEncryptTextToPersistentResponse*) override;
  grpc::Status ReEncryptFileToSession(
      grpc::ServerContext*, const pb::ReEncryptFileToSessionRequest*,
      pb::ReEncryptFileToSessionResponse*) override;
  grpc::Status EncryptFileToPersistent(
      grpc::ServerContext*, const pb::EncryptFileToPersistentRequest*,
      pb::EncryptFileToPersistentResponse*) override;
  grpc::Status ReEncryptFileToPersistent(
      grpc::ServerContext*, const pb::ReEncryptFileToPersistentRequest*,
      pb::ReEncryptFileToPersistentResponse*) override;
  grpc::Status ReEncryptFileStreamToSession(
      grpc::ServerContext*,
      grpc::ServerReaderWriter<pb::FileStreamToSessionResponse,
                               pb::FileStreamToSessionRequest>*) override;
  grpc::Status EncryptFileStreamToPersistent(
      grpc::ServerContext*,
      grpc::ServerReaderWriter<pb::EncryptFileStreamToPersistentResponse,
                               pb::EncryptFileStreamToPersistentRequest>*)
      override;
  grpc::Status ReEncryptFileStreamToPersistent(
      grpc::ServerContext*,
      grpc::ServerReaderWriter<pb::ReEncryptFileStreamToPersistentResponse,
                               pb::ReEncryptFileStreamToPersistentRequest>*)
      override;
  grpc::Status InspectMessage(grpc::ServerContext*,
                              const pb::InspectMessageRequest*,
                              google::protobuf::Empty*) override;
  grpc::Status InspectFile(grpc::ServerContext*, const pb::InspectFileRequest*,
                           google::protobuf::Empty*) override;
  grpc::Status TokenizeQuery(grpc::ServerContext*,
                             const pb::TokenizeQueryRequest*,
                             pb::TokenizeResponse*) override;
  grpc::Status TokenizeContent(grpc::ServerContext*,
                               const pb::TokenizeContentRequest*,
                               pb::TokenizeResponse*) override;
  grpc::Status BuildTsquery(grpc::ServerContext*,
                            const pb::BuildTsqueryRequest*,
                            pb::BuildTsqueryResponse*) override;
  grpc::Status BuildTsvector(grpc::ServerContext*,
                             const pb::BuildTsvectorRequest*,
                             pb::BuildTsvectorResponse*) override;
  grpc::Status PrepareSearchResults(grpc::ServerContext*,
                                    const pb::PrepareSearchResultsRequest*,
                                    pb::PrepareSearchResultsResponse*) override;
  grpc::Status CompareEncrypted(grpc::ServerContext*,
                                const pb::CompareEncryptedRequest*,
                                pb::CompareEncryptedResponse*) override;
  grpc::Status ValidateEncryptedText(
      grpc::ServerContext*, const pb::ValidateEncryptedTextRequest*,
      pb::ValidateEncryptedTextResponse*) override;
  grpc::Status CalculateInitialsToPersistent(
      grpc::ServerContext*, const pb::CalculateInitialsToPersistentRequest*,
      pb::CalculateInitialsToPersistentResponse*) override;
  grpc::Status GetEncryptionKeyID(grpc::ServerContext*,
                                  const google::protobuf::Empty*,
                                  pb::GetEncryptionKeyIDResponse*) override;

 private:
  const CallRunner calls_;
  const service::CryptoService& service_;
};

}  // namespace cryptoengine::rpc

#endif  // CRYPTO_ENGINE_RPC_SERVER_H_
