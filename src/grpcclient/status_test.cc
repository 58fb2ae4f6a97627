/*
 * Pins the text that gRPC status codes turn into: the name of a single code, and the full error
 * line built from code and message.
 */
#include "grpcclient/status.h"

#include <gtest/gtest.h>

namespace cryptoengine::grpcclient {
namespace {

TEST(StatusTest, StatusCodeNamesAreTheCanonicalOnes) {
  EXPECT_EQ(StatusCodeName(grpc::StatusCode::CANCELLED), "Canceled");
  EXPECT_EQ(StatusCodeName(grpc::StatusCode::INVALID_ARGUMENT),
            "InvalidArgument");
  EXPECT_EQ(StatusCodeName(grpc::StatusCode::UNAUTHENTICATED),
            "Unauthenticated");
  // 99 is no defined gRPC code, so this checks the fallback name for values outside the enum.
  EXPECT_EQ(StatusCodeName(static_cast<grpc::StatusCode>(99)), "Unknown");
}

TEST(StatusTest, ErrorTextNamesTheCodeAndKeepsTheMessage) {
  EXPECT_EQ(StatusError(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                                     "Deadline Exceeded"))
                .message(),
            "rpc error: code = DeadlineExceeded desc = Deadline Exceeded");
  // An empty message still leaves the "desc = " part in place.
  EXPECT_EQ(
      StatusError(grpc::Status(grpc::StatusCode::UNAVAILABLE, "")).message(),
      "rpc error: code = Unavailable desc = ");
}

}  // namespace
}  // namespace cryptoengine::grpcclient
