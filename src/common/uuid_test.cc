/*
 * Checks the text form of one generated UUID and that two successive calls differ.
 */
#include "common/uuid.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace cryptoengine {
namespace {

TEST(NewUUIDTest, IsCanonicalVersion4AndFresh) {
  const std::string a = NewUUID();
  const std::string b = NewUUID();
  // Variant bits 10 limit that digit to 8 through b.
  EXPECT_TRUE(RE2::FullMatch(
      a, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
      << a;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace cryptoengine
