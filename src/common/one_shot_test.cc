/*
 * Exercises the rule that a queue carries one value in its whole life. Most tests use a single
 * thread, where a call that waited wrongly would hang; one adds a consumer thread.
 */
#include "common/one_shot.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace cryptoengine {
namespace {

TEST(OneShotTest, CarriesOneValueThenNothing) {
  OneShot<std::string> q;
  EXPECT_EQ(q.TryGet(), std::nullopt);
  EXPECT_TRUE(q.Put("first"));
  EXPECT_FALSE(q.Put("second"));  // one value only, and Put did not wait
  q.Close();
  // Closing does not discard a value that was put before it.
  EXPECT_EQ(q.TryGet(), "first");
  EXPECT_EQ(q.Get(), std::nullopt);
  EXPECT_EQ(q.TryGet(), std::nullopt);
}

TEST(OneShotTest, ClosedWithoutValueGivesNothing) {
  OneShot<std::string> q;
  q.Close();
  q.Close();
  EXPECT_FALSE(q.Put("late"));
  EXPECT_EQ(q.Get(), std::nullopt);
}

TEST(OneShotTest, GetWaitsForTheValueOrTheClose) {
  for (bool put : {true, false}) {
    SCOPED_TRACE(put ? "value" : "close only");
    OneShot<std::string> q;
    // Starts with a value, so that the "close only" case must really assign nothing.
    std::optional<std::string> got = "unset";
    // The consumer may reach Get before or after the Put and the Close; both orders must give the
    // same result.
    std::thread consumer([&] { got = q.Get(); });
    if (put) {
      EXPECT_TRUE(q.Put("fp"));
    }
    q.Close();
    consumer.join();
    EXPECT_EQ(got, put ? std::optional<std::string>("fp") : std::nullopt);
  }
}

TEST(OneShotTest, TakenValueLeavesGetNothingToWaitFor) {
  OneShot<std::string> q;
  ASSERT_TRUE(q.Put("fp"));
  EXPECT_EQ(q.Get(), "fp");
  EXPECT_EQ(q.Get(), std::nullopt);  // returns although the queue is open
}

}  // namespace
}  // namespace cryptoengine
