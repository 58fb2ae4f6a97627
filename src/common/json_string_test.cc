#include "common/json_string.h"

#include <gtest/gtest.h>

namespace cryptoengine {
namespace {

TEST(AppendJSONStringTest, EscapesAndKeepsValidUTF8) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"\"", R"("\"")"},
      {"\\\"ab\n", R"("\\\"ab\n")"},        // escapes next to each other
      {"ab\x7f\x1f", "\"ab\x7f\\u001f\""},  // DEL is plain, 0x1f is not
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nfeed\r\ttab", R"("line\nfeed\r\ttab")"},
      {std::string("nul\0x\x1f", 6), R"("nul\u0000x\u001f")"},
      {"привет €", "\"привет €\""},
      {"\xff!", R"("\ufffd!")"},                    // invalid lead byte
      {"\xc3", R"("\ufffd")"},                      // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong form
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
  };
  for (const auto& c : cases) {
    std::string out = "x";
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, "x" + c.want) << c.in;
  }
}

}  // namespace
}  // namespace cryptoengine
