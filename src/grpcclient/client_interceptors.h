// What every outbound call to another service carries: the request ID of
// the call being served, and the client call counters
//   grpc_client_started_total, grpc_client_handled_total,
//   grpc_client_msg_received_total, grpc_client_msg_sent_total.
// Install the interceptors on a channel with
// grpc::experimental::CreateCustomChannelWithInterceptors, metrics first.
#ifndef CRYPTO_ENGINE_GRPCCLIENT_CLIENT_INTERCEPTORS_H_
#define CRYPTO_ENGINE_GRPCCLIENT_CLIENT_INTERCEPTORS_H_

#include <grpcpp/client_context.h>
#include <grpcpp/support/client_interceptor.h>

#include <memory>
#include <string>

#include "common/call_context.h"
#include "observability/metrics.h"

namespace cryptoengine::grpcclient {

// Prepares an outbound call made while serving `call`: its request ID goes
// with it for the request-ID interceptor to send, and its span (when it has
// one) for the trace interceptor (client_tracing.h).
void AttachCallContext(const CallContext& call, grpc::ClientContext& client);

// Sends the attached request ID under the metadata key `key` (lower-cased),
// unless the ID is empty or the caller already set that key itself.
std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>
RequestIDClientInterceptor(std::string key);

// Counts outbound calls in `registry` (which must outlive the channel). Unary
// calls count the request as sent and the response as received only when
// the call succeeds; streams count every message.
std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>
ClientMetricsInterceptor(observability::MetricsRegistry& registry);

}  // namespace cryptoengine::grpcclient

#endif  // CRYPTO_ENGINE_GRPCCLIENT_CLIENT_INTERCEPTORS_H_
