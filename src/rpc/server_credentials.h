// Transport security of the gRPC port: plaintext HTTP/2, or TLS with the
// server's certificate and, optionally, verified client certificates.
#ifndef CRYPTO_ENGINE_RPC_SERVER_CREDENTIALS_H_
#define CRYPTO_ENGINE_RPC_SERVER_CREDENTIALS_H_

#include <grpcpp/security/server_credentials.h>

#include <memory>

#include "common/error.h"
#include "config/config.h"

namespace cryptoengine::rpc {

// Plaintext when `tls.IsEnabled` is false. Otherwise every PEM value is
// loaded and checked before the port opens; each failure names its key:
// "Listen.grpc.tls.cert: empty value", "Listen.grpc.tls.cert: <cause>",
// "Listen.grpc.tls.privateKey: ..." (also when it does not match the
// certificate), "Listen.grpc.tls.clientCACert: ..." (also when
// requireClientCert is set without it). With clientCACert, clients are asked
// for a certificate, and one they present must chain to it; with
// requireClientCert, clients without one are refused.
Result<std::shared_ptr<grpc::ServerCredentials>> ServerCredentials(
    const config::GRPCServerTLSConfig& tls);

}  // namespace cryptoengine::rpc

#endif  // CRYPTO_ENGINE_RPC_SERVER_CREDENTIALS_H_
