/*
 * Checks ParseDuration against a table of accepted texts with their values and a table of refused
 * texts with their full messages. The rows cover signs, missing parts, unit spellings and both
 * ends of the 64-bit range. Each loop first asserts success or failure, then reads the matching
 * side of the Result.
 */
#include "config/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace cryptoengine::config {
namespace {

using namespace std::chrono_literals;

// The two micro rows look alike but use different characters, U+00B5 and U+03BC. In the row with
// the long fraction the leading zeros keep the accumulated value at 0 while the scale grows, and
// the tiny remainder truncates to nothing.
TEST(ParseDurationTest, AcceptedNotations) {
  const struct {
    std::string text;
    Duration want;
  } cases[] = {
      {"0", 0ns},
      {"+0", 0ns},
      {"-0", 0ns},
      {"0s", 0ns},
      {"250ms", 250ms},
      {"1m30s", 90s},
      {"1h2m3.5s", 1h + 2min + 3500ms},
      {"1.5h", 90min},
      {"2.5s", 2500ms},
      {".5s", 500ms},
      {"1.s", 1s},
      {"-2.5h", -150min},
      {"+5s", 5s},
      {"10ns", 10ns},
      {"3us", 3us},
      {"3\u00b5s", 3us},
      {"3\u03bcs", 3us},
      {"1.000000001s", 1000000001ns},
      {"1.00000000000000000000000000001s", 1s},  // excess digits ignored
      {"9223372036854775807ns", Duration::max()},
      {"-9223372036854775808ns", Duration::min()},
      {"2562047h47m16.854775807s", Duration::max()},
  };
  for (const auto& c : cases) {
    const Result<Duration> got = ParseDuration(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    // Compares raw counts, so a failure prints plain nanosecond numbers.
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
}

// The overflow rows stop at different checks: 99999999999999999999s while its digits are read,
// 9999999999h when scaled by its unit, and 2562047h2562047h when the second term is added. A sign
// is accepted just at the front, so in "1h-5m" the minus is read as part of the unit "h-".
TEST(ParseDurationTest, RejectedNotations) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"30", "time: missing unit in duration \"30\""},
      {"1h30", "time: missing unit in duration \"1h30\""},
      {"5d", "time: unknown unit \"d\" in duration \"5d\""},
      {"5 s", "time: unknown unit \" s\" in duration \"5 s\""},
      {"1S", "time: unknown unit \"S\" in duration \"1S\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"--5s", "time: invalid duration \"--5s\""},
      {"1h-5m", "time: unknown unit \"h-\" in duration \"1h-5m\""},
      {"9223372036854775808ns",
       "time: invalid duration \"9223372036854775808ns\""},
      {"2562048h", "time: invalid duration \"2562048h\""},
      {"99999999999999999999s",
       "time: invalid duration \"99999999999999999999s\""},
      {"9999999999h", "time: invalid duration \"9999999999h\""},
      // Two terms that each fit but whose sum is 2^64 ns.
      {"9223372036854775808ns9223372036854775808ns",
       "time: invalid duration \"9223372036854775808ns9223372036854775808ns\""},
      {"-9223372036854775808ns9223372036854775808ns",
       "time: invalid duration "
       "\"-9223372036854775808ns9223372036854775808ns\""},
      {"2562047h2562047h", "time: invalid duration \"2562047h2562047h\""},
      // Unprintable bytes are escaped so the message stays on one line.
      {"1\nh", "time: unknown unit \"\\nh\" in duration \"1\\nh\""},
  };
  for (const auto& c : cases) {
    const Result<Duration> got = ParseDuration(c.text);
    ASSERT_FALSE(got.has_value()) << c.text << " gave " << got->count();
    EXPECT_EQ(got.error().message(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace cryptoengine::config
