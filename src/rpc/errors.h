// How a failure of the crypto service reaches the caller.
//
//   wraps the session-required sentinel   INVALID_ARGUMENT "session required"
//   wraps the invalid-signature sentinel  INVALID_ARGUMENT "invalid signature"
//   wraps the broken-public-key sentinel  INVALID_ARGUMENT "broken public key"
//   wraps the invalid-JSON-schema sentinel INVALID_ARGUMENT <full text>
//   wraps the limit-exceeded sentinel     RESOURCE_EXHAUSTED <full text>
//   anything else                         INTERNAL <full text>
// The first matching row wins; no error details are attached.
#ifndef CRYPTO_ENGINE_RPC_ERRORS_H_
#define CRYPTO_ENGINE_RPC_ERRORS_H_

#include <grpcpp/support/status.h>

#include "common/error.h"

namespace cryptoengine::rpc {

grpc::Status newError(const Error& err);

}  // namespace cryptoengine::rpc

#endif  // CRYPTO_ENGINE_RPC_ERRORS_H_
