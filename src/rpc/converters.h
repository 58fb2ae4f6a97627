// Copies between the contract's messages and the crypto service's records.
#ifndef CRYPTO_ENGINE_RPC_CONVERTERS_H_
#define CRYPTO_ENGINE_RPC_CONVERTERS_H_

#include <optional>

#include "proto/grpc/crypto_engine_service.pb.h"
#include "service/compare.h"
#include "service/session.h"

namespace cryptoengine::rpc {

// The five fields one to one; an absent message is no session.
std::optional<service::Session> SessionFromProto(
    bool present, const qm_crypto_engine::Session& message);
void SessionToProto(const service::Session& session,
                    qm_crypto_engine::Session* message);

// One pair per entry; an entry without a pair message gives two empty texts.
service::CompareEncryptedRequest CompareRequestFromProto(
    const qm_crypto_engine::CompareEncryptedRequest& message);

}  // namespace cryptoengine::rpc

#endif  // CRYPTO_ENGINE_RPC_CONVERTERS_H_
