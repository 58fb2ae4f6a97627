/*
 * Checks reference resolution against a table of base, reference and wanted result, and pointer
 * decoding on well-formed and malformed fragments.
 */
#include "json/schema_uri.h"

#include <gtest/gtest.h>

namespace cryptoengine::json {
namespace {

// Besides the ordinary web address, the bases include a relative name and a URN, which have no
// authority, and one with a fragment that must not show up in the result.
TEST(SchemaUri, ResolvesReferences) {
  // Examples of RFC 3986, section 5.4, and the forms schemas use.
  constexpr const char* kBase = "http://a/b/c/d;p?q";
  struct Case {
    const char* base;
    const char* ref;
    const char* want;
  } cases[] = {
      {kBase, "g", "http://a/b/c/g"},
      {kBase, "./g", "http://a/b/c/g"},
      {kBase, "/g", "http://a/g"},
      {kBase, "//g", "http://g"},
      {kBase, "?y", "http://a/b/c/d;p?y"},
      {kBase, "#s", "http://a/b/c/d;p?q#s"},
      {kBase, "", "http://a/b/c/d;p?q"},
      {kBase, "../..", "http://a/"},
      {kBase, "../../../g", "http://a/g"},
      {kBase, "g/./h/../i", "http://a/b/c/g/i"},
      {"schema.json", "#/$defs/a", "schema.json#/$defs/a"},
      {"schema.json", "other.json", "other.json"},
      {"urn:uuid:deadbeef", "#foo", "urn:uuid:deadbeef#foo"},
      {"http://x/y.json#frag", "z.json", "http://x/z.json"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveUri(c.base, c.ref), c.want) << c.base << " + " << c.ref;
  }
}

// Pins the difference between no tokens ("") and one empty token ("/"), and the three ways to be
// refused: no leading slash, an unknown "~" escape and bad hex digits.
TEST(SchemaUri, DecodesPointerFragments) {
  EXPECT_EQ(PointerTokens(""), std::vector<std::string>{});
  EXPECT_EQ(PointerTokens("/a~1b/c~0d/%25/0"),
            (std::vector<std::string>{"a/b", "c~d", "%", "0"}));
  EXPECT_EQ(PointerTokens("/"), std::vector<std::string>{""});
  EXPECT_FALSE(PointerTokens("anchor").has_value());
  EXPECT_FALSE(PointerTokens("/a~2").has_value());
  EXPECT_FALSE(PointerTokens("/%zz").has_value());
}

}  // namespace
}  // namespace cryptoengine::json
