#include "textsearch/stemming_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace cryptoengine::textsearch {
namespace {

std::string Repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(NormalizeTokenTest, TrimsLimitsAndStems) {
  struct Case {
    std::string token;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      // Nothing left after trimming.
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\u00A0\u2003\t", std::nullopt},
      // The limit counts characters, not bytes, after trimming.
      {Repeat("ж", 35), Repeat("ж", 35)},
      {Repeat("ж", 36), std::nullopt},
      {"  " + Repeat("1", 35) + "  ", Repeat("1", 35)},
      {Repeat("\xFF", 35), Repeat("\uFFFD", 35)},
      {Repeat("\xFF", 36), std::nullopt},
      // Short words are only lower-cased.
      {"A", "a"},
      {"Я", "я"},
      {"ИЗ", "из"},
      // English (Porter2, with its exceptional forms), then Russian.
      {"Running", "run"},
      {"skies", "sky"},
      {"dying", "die"},
      {"news", "news"},
      {" книгами ", "книг"},
      // Stop words are stemmed like other words.
      {"было", "был"},
      {"having", "have"},
      // A stem from Tokens can shorten again.
      {"красив", "крас"},
  };
  const std::unique_ptr<StemmingService> service =
      std::move(StemmingService::New().value());
  for (const Case& c : cases) {
    EXPECT_EQ(service->NormalizeToken(c.token).value(), c.want) << c.token;
  }
}

}  // namespace
}  // namespace cryptoengine::textsearch
