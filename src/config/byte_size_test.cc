/*
 * Runs ParseByteSize over two tables: notations it must accept, with the byte count expected, and
 * notations it must refuse, with the exact message. The rows are independent and share no state.
 * Each loop asserts which outcome it got before it reads the value or the error, since a Result
 * holds just one of them. Messages are compared whole, so a change of wording in the parser has to
 * be made here too.
 */
#include "config/byte_size.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace cryptoengine::config {
namespace {

TEST(ParseByteSizeTest, AcceptedNotations) {
  const struct {
    std::string text;
    int64_t want;
  } cases[] = {
      {"16MB", 16000000},
      {"16 mb", 16000000},
      {"16MiB", 16000000},
      {"16000000", 16000000},
      {"4mb", 4000000},
      {"1.5MB", 1500000},
      {"0.5kb", 500},
      {"1KiB", 1000},
      {"1KB", 1000},
      {"1k", 1000},
      {"2g", 2000000000},
      {"3Tb", 3000000000000},
      {"1pib", 1000000000000000},
      {"10b", 10},
      {"10B", 10},
      {"10 B", 10},
      {"2.9", 2},
      {"7.", 7},
      {".5k", 500},
      {"0", 0},
      {"-0", 0},
      {"1e3", 1000},
      // The largest double below 2^63; numbers go through a double.
      {"9223372036854774784", 9223372036854774784},
  };
  for (const auto& c : cases) {
    const Result<int64_t> got = ParseByteSize(c.text);
    // ASSERT leaves the test at the first failure, so *got below is not read from a failed Result.
    // The streamed got.error() is evaluated just when the assertion fails.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// One space may stand between number and suffix; with two, the number parser receives "16 " and
// refuses it. 9223372036854775807 rounds to 2^63 as a double, one past the int64 range.
TEST(ParseByteSizeTest, RejectedNotations) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"16XB", "invalid suffix: 'xb'"},
      {"", "invalid size: ''"},
      {"MB", "invalid size: 'MB'"},
      {"-1MB", "invalid size: '-1MB'"},
      {"1KBYT", "invalid suffix: 'KBYT'"},  // longer than 3: as written
      {"1bb", "invalid suffix: 'bb'"},
      {"1Mx", "invalid suffix: 'mx'"},
      {"1MiX", "invalid suffix: 'mix'"},
      {"1kbb", "invalid suffix: 'kbb'"},
      {"kb ", "strconv.ParseFloat: parsing \"kb\": invalid syntax"},
      {"16  mb", "strconv.ParseFloat: parsing \"16 \": invalid syntax"},
      {" 16MB", "strconv.ParseFloat: parsing \" 16\": invalid syntax"},
      {"1.2.3MB", "strconv.ParseFloat: parsing \"1.2.3\": invalid syntax"},
      {"1e999", "strconv.ParseFloat: parsing \"1e999\": value out of range"},
      // Results beyond int64 and non-finite numbers are refused.
      {"9223372036854775807", "invalid size: '9223372036854775807'"},
      {"10000000PB", "invalid size: '10000000PB'"},
      {"inf ", "invalid size: 'inf '"},
      {"nan ", "invalid size: 'nan '"},
  };
  for (const auto& c : cases) {
    const Result<int64_t> got = ParseByteSize(c.text);
    ASSERT_FALSE(got.has_value()) << c.text << " gave " << *got;
    EXPECT_EQ(got.error().message(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace cryptoengine::config
