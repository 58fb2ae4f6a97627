#include "textsearch/stemming_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace cryptoengine::textsearch {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

class StemmingServiceTest : public ::testing::Test {
 protected:
  std::unique_ptr<StemmingService> service_ = *StemmingService::New();
};

TEST_F(StemmingServiceTest, TokensFollowTheChain) {
  struct Case {
    std::string_view text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // Nothing word-like.
      {"", {}},
      {" ,.;!? — \t\n«»", {}},
      // Stop words only, in any case; "её" is one once "ё" is replaced.
      {"и в на", {}},
      {"И В НА", {}},
      {"её", {}},
      // "ё" and case make no difference.
      {"ёлка", {"елк"}},
      {"елка", {"елк"}},
      {"ЁЛКА", {"елк"}},
      // Repeats are kept, in text order, between the dropped stop words.
      {"кошка и кошка", {"кошк", "кошк"}},
      {"Мама мыла раму", {"мам", "мыл", "рам"}},
      // Latin words are lower-cased, not stemmed; digits are tokens.
      {"Hello WORLD running", {"hello", "world", "running"}},
      {"2024", {"2024"}},
      {"Привет, world! Мы пишем код", {"привет", "world", "пиш", "код"}},
      // Word boundaries of UAX #29.
      {"e-mail", {"e", "mail"}},
      {"3.14 don't foo_bar", {"3.14", "don't", "foo_bar"}},
      {"東京タワー カタカナ", {"東京タワー", "カタカナ"}},
      // Capital sigma ending a token takes the final form, elsewhere not.
      {"ΟΔΟΣ ΣΑΣ Σ", {"οδος", "σας", "ς"}},
      // Undecodable bytes separate words and never join a token.
      {"кот\xFFпёс", {"кот", "пес"}},
      {"\xFF\xFE\xC0", {}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(service_->Tokens(c.text), ElementsAreArray(c.want)) << c.text;
  }
}

TEST_F(StemmingServiceTest, StopWordListIsComplete) {
  // First, last and a few between of the 159 words; a stem-only neighbour
  // ("жизни" is not on the list) stays.
  EXPECT_THAT(service_->Tokens("а без я эту чтобы жизнь человек"), IsEmpty());
  EXPECT_THAT(service_->Tokens("жизни"), ElementsAreArray({"жизн"}));
}

TEST_F(StemmingServiceTest, ForEachTokenStopsAtTheFirstFailure) {
  std::vector<std::string> seen;
  Status st = service_->ForEachToken(CallContext(), "alpha beta gamma",
                                     [&](std::string_view stem) -> Status {
                                       seen.emplace_back(stem);
                                       if (seen.size() == 2)
                                         return Fail("full");
                                       return {};
                                     });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "full");
  EXPECT_THAT(seen, ElementsAreArray({"alpha", "beta"}));
}

TEST_F(StemmingServiceTest, ForEachTokenEndsWithTheCall) {
  std::stop_source stop;
  stop.request_stop();
  const CallContext done = CallContext().WithStopToken(stop.get_token());
  int calls = 0;
  Status st = service_->ForEachToken(done, "слово", [&](std::string_view) {
    ++calls;
    return Status();
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "context canceled");
  EXPECT_EQ(calls, 0);
}

TEST_F(StemmingServiceTest, ThreadsShareNothingMutable) {
  const std::string text = "Красивая ёлка стояла в зелёном лесу";
  const std::vector<std::string> want = service_->Tokens(text);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (service_->Tokens(text) != want) ++mismatches;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace cryptoengine::textsearch
