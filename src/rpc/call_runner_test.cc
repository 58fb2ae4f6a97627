#include "rpc/call_runner.h"

#include <gtest/gtest.h>

#include <chrono>

#include "observability/logger.h"
#include "observability/metrics.h"
#include "proto/grpc/crypto_engine_service.grpc.pb.h"

namespace cryptoengine::rpc {
namespace {

using std::chrono::nanoseconds;
using Clock = CallContext::Clock;

class CallRunnerTest : public ::testing::Test {
 protected:
  // The deadline a unary call gets under `limit` when its caller sent none.
  Clock::time_point UnaryDeadlineUnder(nanoseconds limit) {
    CallRunner calls(observability::NewNopLogger(), metrics_, limit, streams_);
    grpc::ServerContext server_context;  // no caller deadline
    Clock::time_point deadline;
    const grpc::Status status = calls.Unary(
        &server_context, "GetEncryptionKeyID", [&](const CallContext& call) {
          deadline = call.deadline();
          return grpc::Status::OK;
        });
    EXPECT_TRUE(status.ok());
    return deadline;
  }

  ConcurrencyLimit streams_{1};
  observability::MetricsRegistry registry_;
  ServerMetrics metrics_{registry_,
                         *::qm_crypto_engine::CreateSessionRequest::descriptor()
                              ->file()
                              ->FindServiceByName("CryptoEngineService")};
};

TEST_F(CallRunnerTest, UnaryTimeLimitSaturates) {
  const auto hour = std::chrono::hours(1);
  const struct {
    const char* name;
    nanoseconds limit;
    bool no_deadline;  // the call runs without a deadline
    bool passed;       // the call starts with its deadline already passed
  } cases[] = {
      {"largest limit", nanoseconds::max(), true, false},
      {"past the clock's end", nanoseconds::max() - nanoseconds(1), true,
       false},
      {"one hour", hour, false, false},
      {"zero", nanoseconds(0), false, true},
      {"most negative", nanoseconds::min(), false, true},
  };
  for (const auto& c : cases) {
    const Clock::time_point deadline = UnaryDeadlineUnder(c.limit);
    EXPECT_EQ(deadline == Clock::time_point::max(), c.no_deadline) << c.name;
    EXPECT_EQ(deadline <= Clock::now(), c.passed) << c.name;
  }
}

TEST_F(CallRunnerTest, StreamBeyondTheLimitEndsBeforeItsHandlerRuns) {
  CallRunner calls(observability::NewNopLogger(), metrics_,
                   std::chrono::hours(1), streams_);
  grpc::ServerContext outer_context;
  grpc::ServerContext inner_context;
  bool inner_ran = false;
  grpc::Status inner;
  const grpc::Status outer = calls.Stream(
      &outer_context, "EncryptFileStreamToPersistent",
      [&](const CallContext&, StreamEvents&) {
        // The one place is held while this stream runs.
        inner = calls.Stream(&inner_context, "EncryptFileStreamToPersistent",
                             [&](const CallContext&, StreamEvents&) {
                               inner_ran = true;
                               return grpc::Status::OK;
                             });
        return grpc::Status::OK;
      });
  EXPECT_TRUE(outer.ok());
  EXPECT_FALSE(inner_ran);
  EXPECT_EQ(inner.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(inner.error_message(),
            "too many concurrent file streams (limit 1)");
  // The place is given back when the stream ends.
  bool ran = false;
  EXPECT_TRUE(calls
                  .Stream(&inner_context, "EncryptFileStreamToPersistent",
                          [&](const CallContext&, StreamEvents&) {
                            ran = true;
                            return grpc::Status::OK;
                          })
                  .ok());
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace cryptoengine::rpc
