// The pieces of call handling that every served call shares: its request
// ID, the fields of its log lines, and the level of its "finished call" line.
#ifndef CRYPTO_ENGINE_RPC_CALL_LOG_H_
#define CRYPTO_ENGINE_RPC_CALL_LOG_H_

#include <grpcpp/server_context.h>

#include <chrono>
#include <string>
#include <vector>

#include "observability/logger.h"
#include "rpc/call_metrics.h"

namespace cryptoengine::rpc {

// The metadata key that carries request IDs, in and out.
inline constexpr char kRequestIDKey[] = "x-request-id";

// The first "x-request-id" metadata value (even when empty), or a fresh UUID.
std::string RequestIDOf(const grpc::ServerContextBase& server_context);

// protocol, grpc.component, grpc.service, grpc.method, grpc.method_type,
// peer.address, grpc.start_time and, when the caller sent one,
// grpc.request.deadline.
std::vector<observability::Field> CallFields(
    const MethodInfo& method, const grpc::ServerContextBase& server_context,
    std::chrono::system_clock::time_point start);

// info for OK, CANCELLED, INVALID_ARGUMENT, NOT_FOUND, ALREADY_EXISTS,
// UNAUTHENTICATED; warn for DEADLINE_EXCEEDED, PERMISSION_DENIED,
// RESOURCE_EXHAUSTED, FAILED_PRECONDITION, ABORTED, OUT_OF_RANGE,
// UNAVAILABLE; error for everything else.
observability::LogLevel LevelForCode(grpc::StatusCode code);

// Whether `logger`'s level lets through the "finished call" line of a call
// that ended with `code`; when it does not, nothing of the line need be built.
bool FinishedCallLogged(const observability::SugaredLogger& logger,
                        grpc::StatusCode code);

// Milliseconds from whole microseconds, as a 32-bit float: 1.2345678 ms
// gives 1.234.
float DurationMs(std::chrono::nanoseconds elapsed);

// RFC 3339 in the local zone with whole seconds: 2026-12-16T08:20:00+03:00.
std::string RFC3339Seconds(std::chrono::system_clock::time_point t);

// Writes "finished call" with the call fields, grpc.code, grpc.error (on
// failure) and grpc.duration_ms, at the level of the status code.
void LogFinishedCall(const observability::SugaredLogger& logger,
                     const CallContext& ctx,
                     std::vector<observability::Field> fields,
                     const grpc::Status& status,
                     std::chrono::nanoseconds elapsed);

}  // namespace cryptoengine::rpc

#endif  // CRYPTO_ENGINE_RPC_CALL_LOG_H_
