/*
 * Checks that comparison, wholeness and divisibility follow the written decimal value, including
 * where doubles would round the difference away. Numbers go through ParseJSON first, so the cases
 * exercise both the double shortcut's condition and the text as the parser keeps it.
 */
#include "json/schema_number.h"

#include <gtest/gtest.h>

namespace cryptoengine::json {
namespace {

// A parsed number; its root() lives as long as the returned document.
Document Num(const char* text) { return *ParseJSON(text); }

TEST(SchemaNumber, ComparesByDecimalValue) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1", "1.0", 0},
      {"10e-1", "1", 0},
      {"-0", "0", 0},
      {"0.1", "0.10000000000000001", -1},  // equal as doubles
      {"9007199254740993", "9007199254740992", 1},
      {"-5", "3", -1},
      {"-5", "-3", -1},
      {"1e400", "1e399", 1},
      {"-1e-400", "0", -1},
      {"123.456", "123.4559999999999999999", 1},
  };
  for (const Case& c : cases) {
    // The temporary documents live until the end of the full expression, so both roots stay valid
    // during the call.
    EXPECT_EQ(CompareNumbers(Num(c.a).root(), Num(c.b).root()), c.want)
        << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, which catches an ordering that is right in one
    // direction only.
    EXPECT_EQ(CompareNumbers(Num(c.b).root(), Num(c.a).root()), -c.want)
        << c.b << " vs " << c.a;
  }
}

TEST(SchemaNumber, IntegralAndMultiples) {
  EXPECT_TRUE(IsIntegral(Num("1.0").root()));
  EXPECT_TRUE(IsIntegral(Num("1e300").root()));
  EXPECT_TRUE(IsIntegral(Num("12345678901234567890.000").root()));
  EXPECT_FALSE(IsIntegral(Num("1.5").root()));
  // A double this large has no fraction bits, so only the text can show the .5.
  EXPECT_FALSE(IsIntegral(Num("12345678901234567890.5").root()));

  struct Case {
    const char* x;
    const char* m;
    bool want;
  } cases[] = {
      {"0.0075", "0.0001", true}, {"0.00751", "0.0001", false},
      {"4.5", "1.5", true},       {"35", "1.5", false},
      {"1e308", "0.5", true},     {"0", "7", true},
      {"-21", "7", true},         {"1", "3", false},
      {"0.3", "0.1", true},       {"19.99", "0.01", true},
      {"1e-5", "1e-6", true},     {"1e-6", "1e-5", false},
  };
  // 1e308 by 0.5 reduces to 10^309 mod 5, which is 0; 1e-6 by 1e-5 fails on the exponents alone.
  for (const Case& c : cases) {
    EXPECT_EQ(IsMultipleOf(Num(c.x).root(), Num(c.m).root()), c.want)
        << c.x << " / " << c.m;
  }
}

}  // namespace
}  // namespace cryptoengine::json
