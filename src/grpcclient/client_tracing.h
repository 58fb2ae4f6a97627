// Trace instrumentation of outbound calls: each call gets a client span,
// a child of the span of the call being served (see AttachCallContext),
// named "package.Service/Method", with the attributes rpc.system,
// rpc.service, rpc.method and rpc.grpc.status_code and status OK or Error;
// the callee receives it as W3C "traceparent" (and "tracestate").
// Install it on the channel only when tracing is enabled.
#ifndef CRYPTO_ENGINE_GRPCCLIENT_CLIENT_TRACING_H_
#define CRYPTO_ENGINE_GRPCCLIENT_CLIENT_TRACING_H_

#include <grpcpp/client_context.h>
#include <grpcpp/support/client_interceptor.h>

#include <memory>

#include "common/call_context.h"
#include "observability/tracer.h"

namespace cryptoengine::grpcclient {

// Hands `span` to the trace interceptor of the call `client` prepares;
// nothing when the span is invalid. The interceptor removes what this adds,
// so it never leaves the process.
void AttachSpan(const SpanContext& span, grpc::ClientContext& client);

// `tracer` must outlive the channel.
std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>
TraceClientInterceptor(const observability::KTracer& tracer);

}  // namespace cryptoengine::grpcclient

#endif  // CRYPTO_ENGINE_GRPCCLIENT_CLIENT_TRACING_H_
