// Transport security of outbound connections: plaintext, or mutual TLS with
// a client certificate and a private trust pool (the system roots are never
// used).
#ifndef CRYPTO_ENGINE_GRPCCLIENT_CHANNEL_CREDENTIALS_H_
#define CRYPTO_ENGINE_GRPCCLIENT_CHANNEL_CREDENTIALS_H_

#include <grpcpp/security/credentials.h>

#include <memory>

#include "common/error.h"
#include "config/config.h"

namespace cryptoengine::grpcclient {

// Checks every PEM value before any connection exists, so a bad certificate
// stops start-up instead of failing each call. Failures, in the order
// checked: "empty client private key value", "empty client cert value",
// "empty server CA cert path", "loading client certificate: <cause>",
// "loading client key: <cause>", "parsing client certificate: <cause>",
// "loading CA certificate: <cause>", "failed to parse CA certificate".
Result<std::shared_ptr<grpc::ChannelCredentials>> buildCredentials(
    const config::TLSConfig& tls);

}  // namespace cryptoengine::grpcclient

#endif  // CRYPTO_ENGINE_GRPCCLIENT_CHANNEL_CREDENTIALS_H_
