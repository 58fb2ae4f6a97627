#include "json/value_reader.h"

#include <optional>
#include <string>
#include <string_view>

#include "gtest/gtest.h"

namespace cryptoengine::json {
namespace {

TEST(StringFormTest, GivesTheTextAValueStandsFor) {
  const struct {
    std::string_view value;
    std::string want;
  } cases[] = {
      {R"("plain")", "plain"},
      {R"("a\"b\\c\/\t\u00e9")", "a\"b\\c/\t\xC3\xA9"},
      {R"("")", ""},
      {"-42", "-42"},
      {"007", "007"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"-0", "-0"},
      {"1.50", "1.5"},
      {"1e3", "1000"},
      {"1E+2", "100"},
      {"-2.5e-3", "-0.0025"},
      {"0.1", "0.1"},
      {"0.0", "0"},
      {"-0.0", "-0"},
      {"1e21", "1000000000000000000000"},
      {"123456789.123456789", "123456789.12345679"},
      {"5e-324", "0." + std::string(323, '0') + "5"},
      {"1e400", "1e400"},
      {"1.2.3", "1.2.3"},
      {"true", "true"},
      {"false", "false"},
      {"null", ""},
      {"", ""},
      {R"({ "a" : [1, 2] })", R"({ "a" : [1, 2] })"},
      {"[ ]", "[ ]"},
  };
  for (const auto& c : cases) {
    std::string scratch;
    EXPECT_EQ(StringForm(c.value, scratch), c.want) << c.value;
  }
}

TEST(FindMemberTest, FirstMemberWithTheDecodedKey) {
  const struct {
    std::string_view text;
    std::string_view name;
    std::optional<std::string_view> want;
  } cases[] = {
      {R"({"a":1,"b":{"c":2}})", "b", R"({"c":2})"},
      {R"({"a":"first","a":"second"})", "a", R"("first")"},
      {R"({"x\u0079":null})", "xy", "null"},
      {R"( {"a":1})", "a", std::nullopt},  // must start with the object
      {R"({"a":1} {"b":2})", "b", std::nullopt},
      {R"({"a":{"b":1}})", "b", std::nullopt},
      {R"(["a"])", "a", std::nullopt},
      {R"({"a":[1,)", "a", std::nullopt},
      {R"({"a" 1})", "a", std::nullopt},
      {"", "a", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindMember(c.text, c.name), c.want) << c.text;
  }
}

TEST(ValueEndTest, SkipsWholeValuesOrReportsThemUnclosed) {
  const struct {
    std::string_view text;
    size_t want;
  } cases[] = {
      {R"("a\"]" ,)", 6},
      {R"([1,{"a":"]}"},[]] x)", 17},
      {R"({"a":[}] x)", 8},  // brackets nest alike, unchecked
      {"12.5e3,", 6},
      {"true}", 4},
      {"]", 1},
      {R"("abc\")", kUnclosed},
      {R"([[{"a":1}])", kUnclosed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValueEnd(c.text, 0), c.want) << c.text;
  }
}

// Long containers are counted in 64-byte blocks: strings, escapes and
// brackets must be read the same wherever the block edges fall.
TEST(ValueEndTest, ClosesAtTheRightBracketWhereverBlocksEnd) {
  for (size_t shift = 0; shift < 140; ++shift) {
    const std::string value = "[" + std::string(shift, ' ') +
                              R"("a\\\"]}\\",)" + std::string(70, 'x') +
                              R"(,"\\",{"b":"[{\"}"},)" +
                              std::string(shift % 67, '\t') + "[[]]]";
    const std::string text = value + "]]} tail";
    EXPECT_EQ(ValueEnd(text, 0), value.size()) << shift;
    EXPECT_EQ(ValueEnd(value.substr(0, value.size() - 1), 0), kUnclosed)
        << shift;
  }
}

// Outside strings a backslash is an ordinary byte (not JSON, but it must not
// change where a skipped value ends compared with reading it item by item):
// the quote after it still opens a string, wherever the block edges fall.
TEST(ValueEndTest, BackslashOutsideStringsEscapesNothing) {
  for (size_t shift = 0; shift < 140; ++shift) {
    std::string value = "[";
    value += std::string(shift, ' ');
    value += R"(a\"]",\\,"\\",b\)";  // a\ "]" \\ "\\" b\ as items
    value += std::string(shift % 67, ' ');
    value += ']';
    EXPECT_EQ(ValueEnd(value + "] tail", 0), value.size()) << shift;
  }
}

}  // namespace
}  // namespace cryptoengine::json
