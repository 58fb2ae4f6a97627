/*
 * Tests the error's kinds one by one and returns at the first match, so the order of the tests
 * decides what an error carrying several kinds turns into.
 */
#include "rpc/errors.h"

namespace cryptoengine::rpc {

grpc::Status newError(const Error& err) {
  using grpc::StatusCode;
  // The first three kinds answer with a fixed text, so context added by wrapping stays out of the
  // reply; the later returns send the whole message.
  if (err.Is(ErrKind::kSessionRequired)) {
    return grpc::Status(StatusCode::INVALID_ARGUMENT, "session required");
  }
  if (err.Is(ErrKind::kInvalidSignature)) {
    return grpc::Status(StatusCode::INVALID_ARGUMENT, "invalid signature");
  }
  if (err.Is(ErrKind::kBrokenPublicKey)) {
    return grpc::Status(StatusCode::INVALID_ARGUMENT, "broken public key");
  }
  if (err.Is(ErrKind::kInvalidJSONSchema)) {
    return grpc::Status(StatusCode::INVALID_ARGUMENT, err.message());
  }
  if (err.Is(ErrKind::kLimitExceeded)) {
    return grpc::Status(StatusCode::RESOURCE_EXHAUSTED, err.message());
  }
  return grpc::Status(StatusCode::INTERNAL, err.message());
}

}  // namespace cryptoengine::rpc
