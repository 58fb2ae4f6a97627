#include "rpc/concurrency_limit.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace cryptoengine::rpc {
namespace {

TEST(ConcurrencyLimitTest, RefusesPastTheCeilingUntilAPlaceIsGivenBack) {
  ConcurrencyLimit limit(2);
  std::optional<ConcurrencyLimit::Slot> a = limit.TryEnter();
  std::optional<ConcurrencyLimit::Slot> b = limit.TryEnter();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(limit.TryEnter());
  {
    // A moved place is given back once, by its last owner.
    ConcurrencyLimit::Slot moved = std::move(*a);
    a.reset();
    EXPECT_FALSE(limit.TryEnter());
  }
  EXPECT_TRUE(limit.TryEnter());  // entered and given back at once
  std::optional<ConcurrencyLimit::Slot> c = limit.TryEnter();
  EXPECT_TRUE(c);
  EXPECT_FALSE(limit.TryEnter());

  ConcurrencyLimit none(0);
  EXPECT_FALSE(none.TryEnter());
}

TEST(ConcurrencyLimitTest, NeverMoreHoldersThanTheCeiling) {
  constexpr uint32_t kMax = 3;
  ConcurrencyLimit limit(kMax);
  std::atomic<uint32_t> holders = 0;
  std::atomic<uint32_t> most = 0;
  std::atomic<int> entered = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        std::optional<ConcurrencyLimit::Slot> slot = limit.TryEnter();
        if (!slot) continue;
        ++entered;
        const uint32_t now = ++holders;
        uint32_t seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        --holders;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_LE(most.load(), kMax);
  EXPECT_GT(entered.load(), 0);
  // Every place was given back.
  std::vector<ConcurrencyLimit::Slot> all;
  for (uint32_t i = 0; i < kMax; ++i) {
    std::optional<ConcurrencyLimit::Slot> slot = limit.TryEnter();
    ASSERT_TRUE(slot);
    all.push_back(std::move(*slot));
  }
  EXPECT_FALSE(limit.TryEnter());
}

TEST(ConcurrencyLimitTest, WhenEmptyRunsOnlyAsTheLastPlaceIsGivenBack) {
  int runs = 0;
  ConcurrencyLimit limit(3, [&] { ++runs; });
  {
    std::optional<ConcurrencyLimit::Slot> a = limit.TryEnter();
    std::optional<ConcurrencyLimit::Slot> b = limit.TryEnter();
    ASSERT_TRUE(a && b);
    a.reset();
    EXPECT_EQ(runs, 0);  // b still holds a place
    ConcurrencyLimit::Slot moved = std::move(*b);
    b.reset();
    EXPECT_EQ(runs, 0);  // a moved-from place gives nothing back
  }
  EXPECT_EQ(runs, 1);
  // A refused entry holds nothing, so it gives nothing back either.
  ConcurrencyLimit none(0, [&] { ++runs; });
  EXPECT_FALSE(none.TryEnter());
  EXPECT_TRUE(limit.TryEnter());  // entered and given back at once
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace cryptoengine::rpc
