#include "common/quote.h"

#include <cstdint>

#include "common/utf8.h"

namespace cryptoengine {
namespace {

constexpr char kHex[] = "0123456789abcdef";

struct Range {
  char32_t first;
  char32_t last;
};

// Valid code points above U+007F that print as escapes, in order. The
// noncharacters U+xFFFE and U+xFFFF of every plane are handled apart.
constexpr Range kNotPrintable[] = {
    {0x0080, 0x00a0},     // C1 controls, no-break space
    {0x00ad, 0x00ad},     // soft hyphen
    {0x0600, 0x0605},     // Arabic number signs
    {0x061c, 0x061c},     // Arabic letter mark
    {0x06dd, 0x06dd},     // Arabic end of ayah
    {0x070f, 0x070f},     // Syriac abbreviation mark
    {0x0890, 0x0891},     // Arabic pound and piastre marks above
    {0x08e2, 0x08e2},     // Arabic disputed end of ayah
    {0x1680, 0x1680},     // Ogham space mark
    {0x180e, 0x180e},     // Mongolian vowel separator
    {0x2000, 0x200f},     // spaces, zero-width characters, direction marks
    {0x2028, 0x202f},     // line and paragraph separators, embeddings
    {0x205f, 0x2064},     // medium space, word joiner, invisible operators
    {0x2066, 0x206f},     // isolates, deprecated format characters
    {0x3000, 0x3000},     // ideographic space
    {0xd800, 0xf8ff},     // surrogates, private use
    {0xfdd0, 0xfdef},     // noncharacters
    {0xfeff, 0xfeff},     // byte order mark
    {0xfff9, 0xfffb},     // interlinear annotation
    {0x110bd, 0x110bd},   // Kaithi number sign
    {0x110cd, 0x110cd},   // Kaithi number sign above
    {0x13430, 0x1343f},   // Egyptian hieroglyph format controls
    {0x1bca0, 0x1bca3},   // shorthand format controls
    {0x1d173, 0x1d17a},   // musical symbol format controls
    {0x40000, 0xdffff},   // planes with nothing assigned
    {0xe0000, 0xe00ff},   // tags
    {0xe01f0, 0x10ffff},  // unassigned, private use planes
};

bool Prints(char32_t cp) {
  if ((cp & 0xfffe) == 0xfffe) return false;
  for (const Range& r : kNotPrintable) {
    if (cp < r.first) return true;
    if (cp <= r.last) return false;
  }
  return true;
}

void AppendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out.push_back(kHex[(value >> shift) & 0xf]);
  }
}

// The escape of an ASCII byte, or nullptr when it prints as it is.
const char* AsciiEscape(uint8_t byte) {
  switch (byte) {
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\v':
      return "\\v";
    case '\\':
      return "\\\\";
    case '"':
      return "\\\"";
    default:
      return nullptr;
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  const bool cut = text.size() > kMaxQuotedBytes;
  const std::string_view quoted = text.substr(0, kMaxQuotedBytes);
  std::string out;
  out.reserve(quoted.size() + 5);
  out.push_back('"');
  size_t i = 0;
  while (i < quoted.size()) {
    const auto byte = static_cast<uint8_t>(quoted[i]);
    if (byte < 0x80) {
      if (const char* escape = AsciiEscape(byte)) {
        out += escape;
      } else if (byte < 0x20 || byte == 0x7f) {
        out += "\\x";
        AppendHex(out, byte, 2);
      } else {
        out.push_back(static_cast<char>(byte));
      }
      ++i;
      continue;
    }
    char32_t cp;
    const size_t len = DecodeUTF8(text.substr(i), cp);
    if (len == 0) {
      out += "\\x";
      AppendHex(out, byte, 2);
      ++i;
    } else if (i + len > quoted.size()) {
      break;  // a valid sequence that crosses the bound is left out whole
    } else if (Prints(cp)) {
      out.append(quoted.substr(i, len));
      i += len;
    } else {
      out += cp < 0x10000 ? "\\u" : "\\U";
      AppendHex(out, cp, cp < 0x10000 ? 4 : 8);
      i += len;
    }
  }
  out.push_back('"');
  if (cut) out += "...";
  return out;
}

}  // namespace cryptoengine
