/*
 * Checks two pure helpers of the call log by comparing their return values directly: how a
 * duration becomes milliseconds, and which log level each status code gets.
 */
#include "rpc/call_log.h"

#include <gtest/gtest.h>

#include "grpcclient/status.h"

namespace cryptoengine::rpc {
namespace {

using observability::LogLevel;

TEST(CallLogTest, DurationIsWholeMicrosecondsAsFloatMilliseconds) {
  // The 567 ns beyond 1,234 whole microseconds are dropped, not rounded up to 1.235.
  EXPECT_EQ(DurationMs(std::chrono::nanoseconds(1'234'567)), 1.234f);
  EXPECT_EQ(DurationMs(std::chrono::nanoseconds(999)), 0.0f);
  EXPECT_EQ(DurationMs(std::chrono::seconds(2)), 2000.0f);
}

TEST(CallLogTest, LevelFollowsTheStatusCode) {
  using grpc::StatusCode;
  // The table holds all 17 gRPC codes, OK (0) to UNAUTHENTICATED (16); a code missing here would
  // go unchecked.
  const std::pair<StatusCode, LogLevel> cases[] = {
      {StatusCode::OK, LogLevel::kInfo},
      {StatusCode::CANCELLED, LogLevel::kInfo},
      {StatusCode::INVALID_ARGUMENT, LogLevel::kInfo},
      {StatusCode::NOT_FOUND, LogLevel::kInfo},
      {StatusCode::ALREADY_EXISTS, LogLevel::kInfo},
      {StatusCode::UNAUTHENTICATED, LogLevel::kInfo},
      {StatusCode::DEADLINE_EXCEEDED, LogLevel::kWarn},
      {StatusCode::PERMISSION_DENIED, LogLevel::kWarn},
      {StatusCode::RESOURCE_EXHAUSTED, LogLevel::kWarn},
      {StatusCode::FAILED_PRECONDITION, LogLevel::kWarn},
      {StatusCode::ABORTED, LogLevel::kWarn},
      {StatusCode::OUT_OF_RANGE, LogLevel::kWarn},
      {StatusCode::UNAVAILABLE, LogLevel::kWarn},
      {StatusCode::UNKNOWN, LogLevel::kError},
      {StatusCode::UNIMPLEMENTED, LogLevel::kError},
      {StatusCode::INTERNAL, LogLevel::kError},
      {StatusCode::DATA_LOSS, LogLevel::kError},
  };
  for (const auto& [code, level] : cases) {
    // All rows share this line, so the streamed code name is what identifies a failing one.
    EXPECT_EQ(LevelForCode(code), level) << grpcclient::StatusCodeName(code);
  }
}

}  // namespace
}  // namespace cryptoengine::rpc
