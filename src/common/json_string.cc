/*
 * Builds the literal in one pass from left to right, alternating between copying a run of plain
 * bytes and handling whatever stopped the run. Bytes from 0x80 up go through DecodeUTF8, the
 * others through the escape switch.
 */
#include "common/json_string.h"

#include <cstdint>

#include "common/utf8.h"

namespace cryptoengine {
namespace {

// Printable ASCII other than the quote and the backslash: copied as it is.
bool IsPlain(uint8_t c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Room for the text and both quotes; escapes need more, and the string then grows by itself.
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    // Runs of plain characters, most of any text, go in one append.
    size_t plain_end = i;
    while (plain_end < text.size() &&
           IsPlain(static_cast<uint8_t>(text[plain_end]))) {
      ++plain_end;
    }
    out.append(text.data() + i, plain_end - i);
    i = plain_end;
    // The run reached the end, so there is no text[i] to look at.
    if (i == text.size()) break;
    const auto c = static_cast<uint8_t>(text[i]);
    if (c >= 0x80) {
      char32_t code_point;
      const size_t n = DecodeUTF8(text.substr(i), code_point);
      if (n == 0) {
        out.append("\\ufffd");
        ++i;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

}  // namespace cryptoengine
