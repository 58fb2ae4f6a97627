/*
 * Runs a table of errors through newError and compares code, text and details of each status. The
 * rows cover the kinds newError tests for, each wrapped twice, then an error without a kind and
 * one that carries two kinds.
 */
#include "rpc/errors.h"

#include <gtest/gtest.h>

namespace cryptoengine::rpc {
namespace {

TEST(NewErrorTest, MapsSentinelsThroughWrappingAndEverythingElseToInternal) {
  // Wraps twice so that a kind must survive nesting. Each wrap puts its text in front, so "invalid
  // JSON schema" becomes "outer: opening session: invalid JSON schema"; rows with a fixed reply
  // expect the bare text instead.
  auto sentinel = [](ErrKind kind, std::string text) {
    return Error::Sentinel(kind, std::move(text))
        .Wrap("opening session")
        .Wrap("outer");
  };
  struct Case {
    Error err;
    grpc::StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {sentinel(ErrKind::kSessionRequired, "session required"),
       grpc::StatusCode::INVALID_ARGUMENT, "session required"},
      {sentinel(ErrKind::kInvalidSignature, "invalid signature"),
       grpc::StatusCode::INVALID_ARGUMENT, "invalid signature"},
      {sentinel(ErrKind::kBrokenPublicKey, "broken public key"),
       grpc::StatusCode::INVALID_ARGUMENT, "broken public key"},
      {sentinel(ErrKind::kInvalidJSONSchema, "invalid JSON schema"),
       grpc::StatusCode::INVALID_ARGUMENT,
       "outer: opening session: invalid JSON schema"},
      {sentinel(ErrKind::kLimitExceeded, "search artefacts exceed 8 bytes"),
       grpc::StatusCode::RESOURCE_EXHAUSTED,
       "outer: opening session: search artefacts exceed 8 bytes"},
      {Error("decrypting paths: cipher: message authentication failed"),
       grpc::StatusCode::INTERNAL,
       "decrypting paths: cipher: message authentication failed"},
      // Row order decides when several sentinels are wrapped together.
      {Error("both")
           .WithKindsOf(Error::Sentinel(ErrKind::kInvalidJSONSchema, "s"))
           .WithKindsOf(Error::Sentinel(ErrKind::kBrokenPublicKey, "k")),
       grpc::StatusCode::INVALID_ARGUMENT, "broken public key"},
  };
  for (const auto& c : cases) {
    grpc::Status status = newError(c.err);
    // The error's own text is printed on a mismatch to show which row failed.
    EXPECT_EQ(status.error_code(), c.code) << c.err.message();
    EXPECT_EQ(status.error_message(), c.message);
    // Holds because newError builds its statuses from a code and a text alone.
    EXPECT_TRUE(status.error_details().empty());
  }
}

}  // namespace
}  // namespace cryptoengine::rpc
