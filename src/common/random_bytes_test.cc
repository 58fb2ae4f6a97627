#include "common/random_bytes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace cryptoengine {
namespace {

// Draws of `size` bytes, enough of them to use up several blocks.
std::vector<std::string> Draws(size_t size, size_t count) {
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) {
    std::string bytes(size, '\0');
    TakeRandomBytes(reinterpret_cast<uint8_t*>(bytes.data()), size);
    out.push_back(std::move(bytes));
  }
  return out;
}

TEST(TakeRandomBytesTest, NeverRepeatsAcrossBlocksOrThreads) {
  // 16 divides the block, 24 and 4000 leave a tail that must not be reused.
  for (size_t size : {16, 24, 4000}) {
    SCOPED_TRACE(size);
    std::vector<std::string> all = Draws(size, 12'000 / size + 3);
    std::vector<std::string> other;
    std::thread([&] { other = Draws(size, 12'000 / size + 3); }).join();
    all.insert(all.end(), other.begin(), other.end());
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size());
  }
}

TEST(TakeRandomBytesTest, FillsAWholeBlock) {
  const std::string bytes = Draws(4096, 1)[0];
  // A block left unfilled would show as a long run of zeros.
  EXPECT_EQ(bytes.find(std::string(16, '\0')), std::string::npos);
}

}  // namespace
}  // namespace cryptoengine
