// gRPC status codes as this service names them: in metric labels, in the
// call log, and in the text of a failed outbound call.
#ifndef CRYPTO_ENGINE_GRPCCLIENT_STATUS_H_
#define CRYPTO_ENGINE_GRPCCLIENT_STATUS_H_

#include <grpcpp/support/status.h>

#include <string_view>

#include "common/error.h"

namespace cryptoengine::grpcclient {

// "OK", "Canceled", "InvalidArgument", ...: the names callers and
// dashboards know the status codes by; "Unknown" for a code out of range.
std::string_view StatusCodeName(grpc::StatusCode code);

// The failure of an outbound call: "rpc error: code = <name> desc = <message>".
// REQUIRES: !status.ok().
Error StatusError(const grpc::Status& status);

}  // namespace cryptoengine::grpcclient

#endif  // CRYPTO_ENGINE_GRPCCLIENT_STATUS_H_
