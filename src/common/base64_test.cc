/*
 * Checks the base64 functions against tables of exact texts, accepted variations and fault
 * offsets, then with pseudo-random round trips. The tables matter because a round trip alone would
 * not notice an encoder and decoder that agree on a wrong alphabet.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace cryptoengine {
namespace {

TEST(Base64Test, EncodesKnownValues) {
  const struct {
    std::string_view data, text;
  } kCases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
  };
  // Each row is checked in both directions, in the default standard alphabet.
  for (const auto& c : kCases) {
    EXPECT_EQ(EncodeBase64(c.data), c.text);
    auto back = DecodeBase64(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, c.data);
  }
  // The same two bytes as the last row, chosen because they produce both characters in which the
  // alphabets differ.
  EXPECT_EQ(EncodeBase64("\xfb\xff", Base64Alphabet::kUrlSafe), "-_8=");
}

// Newlines may stand even between the two padding characters. "Zh==" decodes like "Zg==" because
// 'h' (33) and 'g' (32) differ only in bits that the single output byte does not use.
TEST(Base64Test, DecodesAcceptedForms) {
  const struct {
    std::string_view text, data;
    Base64Alphabet alphabet = Base64Alphabet::kStandard;
  } kCases[] = {
      {"Zm9v\r\nYmFy", "foobar"},
      {"\r\nZ\ng\r=\n=\r\n", "f"},
      {"\n", ""},
      {"Zm9=\n", "fo"},
      {"Zh==", "f"},  // unused low bits are not checked
      {"-_8=", "\xfb\xff", Base64Alphabet::kUrlSafe},
  };
  for (const auto& c : kCases) {
    auto r = DecodeBase64(c.text, c.alphabet);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.data) << c.text;
  }
}

// The offset is not always that of the odd character: "Zg=a" names the lone '=' at 2, not the 'a'
// at 3, and a group cut short is placed by counting back from the end.
TEST(Base64Test, RejectsBadTextNamingTheOffset) {
  const struct {
    std::string_view text;
    size_t offset;
    Base64Alphabet alphabet = Base64Alphabet::kStandard;
  } kCases[] = {
      {"Z", 0},  // quantum cut short: padding is required
      {"Zg", 0},
      {"Zm9vY", 4},
      {"Zm9vYm\nE", 5},  // offsets count the skipped newlines
      {"Zg=", 3},        // second '=' missing
      {"Zg=a", 2},
      {"=Zg=", 0},
      {"Z===", 1},
      {"Zg==Zg==", 4},  // nothing may follow the padding
      {"Zm9=x", 4},
      {"Zm9v!", 4},
      {"Zm 9v", 2},
      {"-_8=", 0},  // URL-safe characters in standard text
      {"+/8=", 0, Base64Alphabet::kUrlSafe},
  };
  for (const auto& c : kCases) {
    auto r = DecodeBase64(c.text, c.alphabet);
    // Must be an ASSERT, since reading error() from a successful result would be invalid.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(),
              "illegal base64 data at input byte " + std::to_string(c.offset))
        << c.text;
  }
}

TEST(Base64Test, RoundTripsEverySizeAndByte) {
  // The fixed seed makes a failure repeatable.
  std::mt19937 rng(7);
  for (auto alphabet : {Base64Alphabet::kStandard, Base64Alphabet::kUrlSafe}) {
    // Sizes 0 to 299 cover each remainder modulo 3 a hundred times, so both padded endings and the
    // unpadded one are exercised.
    for (size_t n = 0; n < 300; ++n) {
      std::string data(n, '\0');
      for (char& c : data) c = static_cast<char>(rng());
      std::string text = EncodeBase64(data, alphabet);
      EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
      auto back = DecodeBase64(text, alphabet);
      ASSERT_TRUE(back.has_value()) << n;
      EXPECT_EQ(*back, data);
    }
  }
}

}  // namespace
}  // namespace cryptoengine
