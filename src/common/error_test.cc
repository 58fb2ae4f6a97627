/*
 * Checks that text and kinds travel separately: wrapping and joining build new text while the
 * kinds carry over, and a Result holds either a value or an Error.
 */
#include "common/error.h"

#include <gtest/gtest.h>

namespace cryptoengine {
namespace {

TEST(ErrorTest, WrapPrefixesContextAndKeepsKinds) {
  Error base = Error::Sentinel(ErrKind::kSessionRequired, "session required");
  // Each Wrap puts its context in front, so the last one applied comes first in the text.
  Error wrapped = base.Wrap("opening session").Wrap("re-encrypting text");
  EXPECT_EQ(wrapped.message(),
            "re-encrypting text: opening session: session required");
  EXPECT_TRUE(wrapped.Is(ErrKind::kSessionRequired));
  EXPECT_FALSE(wrapped.Is(ErrKind::kInvalidSignature));
}

TEST(ErrorTest, JoinedCausesKeepEveryKind) {
  Error a = Error::Sentinel(ErrKind::kBrokenPublicKey, "broken public key");
  Error b("invalid point");
  // `b` has no kind, so merging it adds none and must not clear the one taken from `a`.
  Error joined = Error(a.message() + ": " + b.message()).WithKindsOf(a).WithKindsOf(b);
  EXPECT_EQ(joined.message(), "broken public key: invalid point");
  EXPECT_TRUE(joined.Is(ErrKind::kBrokenPublicKey));
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    if (v % 2 != 0) return Fail("odd value");
    return v / 2;
  };
  ASSERT_TRUE(half(4).has_value());
  EXPECT_EQ(*half(4), 2);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(half(3).error().message(), "odd value");
}

}  // namespace
}  // namespace cryptoengine
