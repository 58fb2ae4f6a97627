/*
 * Builds the log fields that describe a gRPC server call and writes its "finished call" line.
 * CallFields gathers what is known when the call begins, and LogFinishedCall appends the outcome
 * to those fields. The status code alone picks the level, through LevelForCode, which
 * FinishedCallLogged also uses to tell beforehand whether the line would be written.
 */
#include "rpc/call_log.h"

#include <ctime>

#include "common/uuid.h"
#include "grpcclient/status.h"
#include "observability/logger_encoder.h"

namespace cryptoengine::rpc {

using observability::Field;
using observability::LogLevel;

// The caller's own ID is taken as it stands, even when empty; a new UUID is made only when the
// metadata lacks the key.
std::string RequestIDOf(const grpc::ServerContextBase& server_context) {
  const auto& metadata = server_context.client_metadata();
  auto it = metadata.find(kRequestIDKey);
  // gRPC metadata values are not null-terminated, so the length has to be passed along.
  if (it != metadata.end())
    return std::string(it->second.data(), it->second.size());
  return NewUUID();
}

std::string RFC3339Seconds(std::chrono::system_clock::time_point t) {
  const observability::LocalSeconds local =
      observability::LocalTimeOf(std::chrono::system_clock::to_time_t(t));
  std::string out;
  out.reserve(local.date_time.size() + local.zone.size());
  out += local.date_time;
  out += local.zone;
  return out;
}

std::vector<Field> CallFields(const MethodInfo& method,
                              const grpc::ServerContextBase& server_context,
                              std::chrono::system_clock::time_point start) {
  // gRPC names peers "ipv4:127.0.0.1:5000" or "ipv6:[::1]:5000".
  std::string peer = server_context.peer();
  // Cuts at the first colon, the one that ends the scheme: "ipv6:[::1]:5000" becomes "[::1]:5000",
  // its other colons kept. Peers with another scheme, such as "unix:", stay whole.
  if (size_t colon = peer.find(':');
      peer.starts_with("ipv4:") || peer.starts_with("ipv6:")) {
    peer.erase(0, colon + 1);
  }
  std::vector<Field> fields;
  // Room for the deadline and the fields of "started call" and "finished
  // call", so that the vector never grows.
  fields.reserve(11);
  // Seven fields are present for every call; with the deadline and the code, error and duration of
  // LogFinishedCall they come to the 11 reserved.
  fields.push_back({"protocol", "grpc"});
  fields.push_back({"grpc.component", "server"});
  fields.push_back({"grpc.service", method.service});
  fields.push_back({"grpc.method", method.method});
  fields.push_back({"grpc.method_type", method.type});
  fields.push_back({"peer.address", std::move(peer)});
  fields.push_back({"grpc.start_time", RFC3339Seconds(start)});
  const auto deadline = server_context.deadline();
  // gRPC gives the largest time point for a call without a deadline, which is no date worth
  // logging.
  if (deadline != std::chrono::system_clock::time_point::max()) {
    fields.push_back({"grpc.request.deadline", RFC3339Seconds(deadline)});
  }
  return fields;
}

LogLevel LevelForCode(grpc::StatusCode code) {
  using grpc::StatusCode;
  switch (code) {
    case StatusCode::OK:
    case StatusCode::CANCELLED:
    case StatusCode::INVALID_ARGUMENT:
    case StatusCode::NOT_FOUND:
    case StatusCode::ALREADY_EXISTS:
    case StatusCode::UNAUTHENTICATED:
      return LogLevel::kInfo;
    case StatusCode::DEADLINE_EXCEEDED:
    case StatusCode::PERMISSION_DENIED:
    case StatusCode::RESOURCE_EXHAUSTED:
    case StatusCode::FAILED_PRECONDITION:
    case StatusCode::ABORTED:
    case StatusCode::OUT_OF_RANGE:
    case StatusCode::UNAVAILABLE:
      return LogLevel::kWarn;
    // Takes in UNKNOWN, UNIMPLEMENTED, INTERNAL and DATA_LOSS, and any number outside the standard
    // codes.
    default:
      return LogLevel::kError;
  }
}

bool FinishedCallLogged(const observability::SugaredLogger& logger,
                        grpc::StatusCode code) {
  // Relies on LogLevel values growing with severity.
  return LevelForCode(code) >= logger.Level();
}

float DurationMs(std::chrono::nanoseconds elapsed) {
  // Integer division drops the part below a microsecond before the change to float: 1,234,567 ns
  // gives 1234 µs, then 1.234 ms, and anything under 1000 ns logs as 0.
  const auto micros = elapsed.count() / 1000;
  return static_cast<float>(micros) / 1000;
}

void LogFinishedCall(const observability::SugaredLogger& logger,
                     const CallContext& ctx, std::vector<Field> fields,
                     const grpc::Status& status,
                     std::chrono::nanoseconds elapsed) {
  // `fields` is taken by value, so a caller that moves its vector in also hands over the room
  // reserved by CallFields.
  fields.push_back({"grpc.code", std::string(grpcclient::StatusCodeName(
                                     status.error_code()))});
  if (!status.ok()) {
    // The text callers' client libraries show for a failed call.
    fields.push_back({"grpc.error", grpcclient::StatusError(status).message()});
  }
  fields.push_back({"grpc.duration_ms", DurationMs(elapsed)});
  switch (LevelForCode(status.error_code())) {
    case LogLevel::kInfo:
      logger.InfowCtx(ctx, "finished call", fields);
      break;
    case LogLevel::kWarn:
      logger.WarnwCtx(ctx, "finished call", fields);
      break;
    default:
      logger.ErrorwCtx(ctx, "finished call", fields);
  }
}

}  // namespace cryptoengine::rpc
