/*
 * Turns gRPC status codes into fixed names and builds the error text of failed calls from them.
 */
#include "grpcclient/status.h"

#include <fmt/format.h>

#include <array>

namespace cryptoengine::grpcclient {
namespace {

// Indexed by the numeric code, 0 (OK) to 16 (Unauthenticated), so the order must follow gRPC's
// numbering.
constexpr std::array<std::string_view, 17> kCodeNames = {
    "OK",
    "Canceled",
    "Unknown",
    "InvalidArgument",
    "DeadlineExceeded",
    "NotFound",
    "AlreadyExists",
    "PermissionDenied",
    "ResourceExhausted",
    "FailedPrecondition",
    "Aborted",
    "OutOfRange",
    "Unimplemented",
    "Internal",
    "Unavailable",
    "DataLoss",
    "Unauthenticated",
};

}  // namespace

std::string_view StatusCodeName(grpc::StatusCode code) {
  // A negative code becomes a huge index and so ends as "Unknown".
  const auto i = static_cast<size_t>(code);
  if (i < kCodeNames.size()) return kCodeNames[i];
  return "Unknown";
}

Error StatusError(const grpc::Status& status) {
  return Error(fmt::format("rpc error: code = {} desc = {}",
                           StatusCodeName(status.error_code()),
                           status.error_message()));
}

}  // namespace cryptoengine::grpcclient
