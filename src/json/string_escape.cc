#include "json/string_escape.h"

#include <array>
#include <cstddef>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace cryptoengine::json {
namespace {

constexpr uint32_t kReplacementRune = 0xFFFD;

// The value of four hexadecimal digits at `p`, or -1 when one is not a digit.
int32_t ParseHex4(const char* p) {
  // Reads four bytes unchecked, so callers test the remaining length first. The result is signed
  // to keep -1 apart from 0 to 0xFFFF; "00e9" gives 14 * 16 + 9 = 233.
  int32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    char c = p[i];
    int32_t digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return -1;
    }
    value = value * 16 + digit;
  }
  return value;
}

bool IsHighSurrogate(int32_t v) { return v >= 0xD800 && v <= 0xDBFF; }
bool IsLowSurrogate(int32_t v) { return v >= 0xDC00 && v <= 0xDFFF; }

// Decodes the escape "\u" whose four digits start at raw[i]; returns the index
// after what it consumed.
size_t DecodeUnicodeEscape(std::string_view raw, size_t i, std::string& out) {
  // UnescapeBytes passes an `i` of at most raw.size(), so the subtraction cannot wrap.
  if (raw.size() - i < 4) {
    out.append(raw.substr(i));
    return raw.size();
  }
  int32_t unit = ParseHex4(raw.data() + i);
  if (unit < 0) {
    out += 'u';
    return i;
  }
  i += 4;
  if (IsHighSurrogate(unit)) {
    if (raw.size() - i >= 6 && raw[i] == '\\' && raw[i + 1] == 'u') {
      int32_t low = ParseHex4(raw.data() + i + 2);
      // A -1 from bad digits is not in the low range either, so it falls through to the
      // replacement. For D83D and DE00 the sum is 0x10000 + 0xF400 + 0x200 = 0x1F600.
      if (IsLowSurrogate(low)) {
        AppendRune(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00), out);
        return i + 6;
      }
    }
    AppendRune(kReplacementRune, out);
    return i;
  }
  AppendRune(IsLowSurrogate(unit) ? kReplacementRune : unit, out);
  return i;
}

// For each byte: 0 when it is written as it is, else the letter of its short
// escape, or 'u' for the six-byte form.
constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  // The short forms must come after the loop, which has already set these control bytes to 'u'.
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}();

}  // namespace

size_t FindClosingQuote(std::string_view text, size_t from) {
  const char* s = text.data();
  const size_t n = text.size();
  size_t i = from;
  for (;;) {
#ifdef __SSE2__
    // String bodies are skipped 16 bytes at a time.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    while (i + 16 <= n) {
      __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      int hits = _mm_movemask_epi8(_mm_or_si128(
          _mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)));
      if (hits != 0) {
        // Bit k of the mask stands for byte i + k, so the lowest set bit is the earliest quote or
        // backslash.
        i += __builtin_ctz(hits);
        break;
      }
      i += 16;
    }
#endif
    while (i < n && s[i] != '"' && s[i] != '\\') ++i;
    if (i >= n) return std::string_view::npos;
    if (s[i] == '"') return i;
    // Skips the backslash and the byte it escapes. After a final backslash `i` becomes n + 1,
    // which the bounds tests above turn into npos.
    i += 2;
  }
}

std::string_view UnescapeBytes(std::string_view raw, std::string& scratch) {
  size_t i = raw.find('\\');
  if (i == std::string_view::npos) return raw;
  // `raw` is still read after this write, so it must not view `scratch`.
  scratch.assign(raw.substr(0, i));
  while (i < raw.size()) {
    if (raw[i] != '\\') {
      size_t next = raw.find('\\', i);
      if (next == std::string_view::npos) next = raw.size();
      scratch.append(raw.substr(i, next - i));
      i = next;
      continue;
    }
    if (i + 1 == raw.size()) {
      scratch += '\\';
      break;
    }
    char escaped = raw[i + 1];
    i += 2;
    switch (escaped) {
      case 'b':
        scratch += '\b';
        break;
      case 'f':
        scratch += '\f';
        break;
      case 'n':
        scratch += '\n';
        break;
      case 'r':
        scratch += '\r';
        break;
      case 't':
        scratch += '\t';
        break;
      case 'u':
        i = DecodeUnicodeEscape(raw, i, scratch);
        break;
      default:  // '"', '/', '\\' and any other byte stand for themselves
        scratch += escaped;
    }
  }
  return scratch;
}

void EscapeString(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t plain = 0;  // start of the bytes not yet appended
  for (size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed, and a byte from 0x80 up would then index before the table.
    unsigned char c = static_cast<unsigned char>(text[i]);
    char escape = kEscapes[c];
    if (escape == 0) continue;
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    if (escape == 'u') {
      // Only bytes below 0x20 get here, so the first two digits are fixed at 00; 0x1F ends in
      // "1f".
      const char six[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(six, sizeof six);
    } else {
      const char two[] = {'\\', escape};
      out.append(two, sizeof two);
    }
  }
  out.append(text.substr(plain));
}

void AppendRune(uint32_t rune, std::string& out) {
  // Each branch puts the top bits in the lead byte and six bits in each following one: U+20AC
  // becomes E2 82 AC. Surrogates are not filtered here, which is why DecodeUnicodeEscape replaces
  // them beforehand.
  if (rune < 0x80) {
    out += static_cast<char>(rune);
  } else if (rune < 0x800) {
    const char bytes[] = {static_cast<char>(0xC0 | (rune >> 6)),
                          static_cast<char>(0x80 | (rune & 0x3F))};
    out.append(bytes, sizeof bytes);
  } else if (rune < 0x10000) {
    const char bytes[] = {static_cast<char>(0xE0 | (rune >> 12)),
                          static_cast<char>(0x80 | ((rune >> 6) & 0x3F)),
                          static_cast<char>(0x80 | (rune & 0x3F))};
    out.append(bytes, sizeof bytes);
  } else {
    const char bytes[] = {static_cast<char>(0xF0 | (rune >> 18)),
                          static_cast<char>(0x80 | ((rune >> 12) & 0x3F)),
                          static_cast<char>(0x80 | ((rune >> 6) & 0x3F)),
                          static_cast<char>(0x80 | (rune & 0x3F))};
    out.append(bytes, sizeof bytes);
  }
}

}  // namespace cryptoengine::json
