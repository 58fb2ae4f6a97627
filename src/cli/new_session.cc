/*
 * Creates a session over an existing connection and returns it together with the key that opens
 * it. The key is generated first because the request is built from it.
 */
#include "cli/new_session.h"

#include "grpcclient/status.h"
#include "proto/grpc/crypto_engine_service.grpc.pb.h"

namespace cryptoengine::cli {

Result<NewSession> CreateSession(const Connection& connection,
                                 const std::string& user_id) {
  Result<client::SessionKey> key = client::SessionKey::Generate();
  if (!key) return Fail(key.error());
  Result<qm_crypto_engine::CreateSessionRequest> request =
      key->NewCreateSessionRequest(user_id);
  if (!request) return Fail(request.error());
  auto stub =
      qm_crypto_engine::CryptoEngineService::NewStub(connection.channel);
  auto ctx = connection.NewContext();
  qm_crypto_engine::CreateSessionResponse response;
  const grpc::Status status =
      stub->CreateSession(ctx.get(), *request, &response);
  if (!status.ok()) {
    return Wrap("CreateSession", grpcclient::StatusError(status));
  }
  // Opening serves only as a check and the scrambler is dropped. A session this key cannot open is
  // reported here, not when the caller first uses it.
  if (Result<std::unique_ptr<crypto::Scrambler>> opened =
          key->Open(response.session());
      !opened) {
    return Wrap("checking the session", opened.error());
  }
  return NewSession{std::move(*key), response.session()};
}

}  // namespace cryptoengine::cli
