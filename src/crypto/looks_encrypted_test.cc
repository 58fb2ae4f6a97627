/*
 * Runs looksLikeBase64Encrypted over a table of texts at and around its size limits, with refused
 * first characters and with malformed base64.
 */
#include "crypto/looks_encrypted.h"

#include <gtest/gtest.h>

#include "common/base64.h"

namespace cryptoengine::crypto {
namespace {

TEST(LooksLikeBase64EncryptedTest, Rules) {
  const std::string sealed29 = EncodeBase64(std::string(29, 'x'));  // 40 chars
  const std::string sealed28 = EncodeBase64(std::string(28, 'x'));  // 40 chars
  struct Case {
    std::string text;
    bool want;
  };
  // Where substr(1) is used, the new character replaces the first one, so the text stays at 40
  // bytes and passes the length test. The 28-byte value passes it too and fails on its decoded
  // size.
  const Case cases[] = {
      {sealed29, true},
      {sealed28, false},  // a sealed empty text is 28 bytes
      {sealed29.substr(0, 39), false},
      {" " + sealed29, false},
      {"\"" + sealed29.substr(1), false},
      {"{" + sealed29.substr(1), false},
      {"[" + sealed29.substr(1), false},
      {"\t" + sealed29.substr(1), false},
      {"\n" + sealed29.substr(1), false},
      {sealed29.substr(0, 20) + "\r\n" + sealed29.substr(20), true},  // skipped
      {std::string(44, '_'), false},  // URL-safe alphabet is not accepted
      {std::string(44, 'A').replace(43, 1, "?"), false},
      {"plain text that is long enough to be considered", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(looksLikeBase64Encrypted(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace cryptoengine::crypto
