/*
 * Converts between bytes and padded base64 text in two alphabets. Encoding works on groups of
 * three bytes and pads the remainder. Decoding looks characters up in a table built at compile
 * time: a fast loop takes clean groups of four, and a slower pass handles a group with newlines,
 * padding, a fault or the end of the text, then hands back to the fast loop unless decoding is
 * over.
 */
#include "common/base64.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace cryptoengine {
namespace {

constexpr char kPad = '=';
constexpr uint8_t kInvalid = 0xff;

constexpr std::string_view kStandardChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafeChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using DecodeTable = std::array<uint8_t, 256>;

// Has an entry for each of the 256 byte values, so a lookup needs no range check. Unused entries
// must be kInvalid rather than 0, because 0 is the value of 'A'.
constexpr DecodeTable MakeDecodeTable(std::string_view chars) {
  DecodeTable table{};
  table.fill(kInvalid);
  for (size_t i = 0; i < chars.size(); ++i) {
    table[static_cast<uint8_t>(chars[i])] = static_cast<uint8_t>(i);
  }
  return table;
}

constexpr DecodeTable kStandardTable = MakeDecodeTable(kStandardChars);
constexpr DecodeTable kUrlSafeTable = MakeDecodeTable(kUrlSafeChars);

bool IsNewline(char c) { return c == '\n' || c == '\r'; }

Error IllegalData(size_t offset) {
  return Error(fmt::format("illegal base64 data at input byte {}", offset));
}

// Decodes `src` into `dst` (room for src.size() / 4 * 3 + 3 bytes). Returns the
// number of bytes written, or the offset of the fault in `*bad`.
size_t Decode(std::string_view src, const DecodeTable& table, char* dst,
              size_t* bad) {
  const size_t len = src.size();
  auto at = [&](size_t i) { return table[static_cast<uint8_t>(src[i])]; };
  size_t si = 0;
  size_t n = 0;
  while (true) {
    // Whole quanta of alphabet characters need no further checks.
    while (si + 4 <= len) {
      uint8_t a = at(si), b = at(si + 1), c = at(si + 2), d = at(si + 3);
      // Alphabet values stay below 64, so one OR tests all four characters. Nothing has been
      // consumed at this point, and the pass below rereads the group from `si`.
      if ((a | b | c | d) & 0x80) break;  // kInvalid has the high bit
      // Four 6-bit values form 24 bits: "Zm9v" gives 25, 38, 61, 47, which is 0x666f6f, or "foo".
      uint32_t v = a << 18 | b << 12 | c << 6 | d;
      dst[n] = static_cast<char>(v >> 16);
      dst[n + 1] = static_cast<char>(v >> 8);
      dst[n + 2] = static_cast<char>(v);
      n += 3;
      si += 4;
    }

    // One quantum character by character: newlines, padding, the end.
    uint8_t q[4] = {0, 0, 0, 0};
    int qlen = 4;
    bool end = false;
    for (int j = 0; j < 4; ++j) {
      // Running out before a group's first character is the normal end. Inside a group the fault
      // is placed at si - j: "Zm9vY" stops with si = 5 and j = 1, so it reports 4.
      if (si == len) {
        if (j == 0) return n;
        *bad = si - j;  // padding is required
        return 0;
      }
      char in = src[si++];
      uint8_t v = table[static_cast<uint8_t>(in)];
      if (v != kInvalid) {
        q[j] = v;
        continue;
      }
      if (IsNewline(in)) {
        // Cancels the loop's ++j, so a newline fills no slot in the group.
        --j;
        continue;
      }
      // Padding can stand only in the third or fourth place, since one character carries just 6
      // bits, less than a byte.
      if (in != kPad || j < 2) {
        *bad = si - 1;
        return 0;
      }
      if (j == 2) {  // "==" expected; the first '=' is consumed
        while (si < len && IsNewline(src[si])) ++si;
        if (si == len) {
          *bad = len;
          return 0;
        }
        if (src[si] != kPad) {
          *bad = si - 1;
          return 0;
        }
        ++si;
      }
      while (si < len && IsNewline(src[si])) ++si;
      if (si < len) {  // nothing may follow the padding
        *bad = si;
        return 0;
      }
      // `j` counts the characters before the padding, and the group yields one byte fewer: "Zg=="
      // gives qlen 2 and one byte, "Zm8=" gives 3 and two. The leftover low bits are dropped
      // unchecked.
      qlen = j;
      end = true;
      break;
    }
    uint32_t v = q[0] << 18 | q[1] << 12 | q[2] << 6 | q[3];
    const char bytes[3] = {static_cast<char>(v >> 16),
                           static_cast<char>(v >> 8), static_cast<char>(v)};
    for (int k = 0; k < qlen - 1; ++k) dst[n++] = bytes[k];
    if (end) return n;
  }
}

}  // namespace

std::string EncodeBase64(std::string_view data, Base64Alphabet alphabet) {
  const std::string_view chars =
      alphabet == Base64Alphabet::kStandard ? kStandardChars : kUrlSafeChars;
  const auto* in = reinterpret_cast<const uint8_t*>(data.data());
  const size_t whole = data.size() / 3 * 3;
  const size_t rest = data.size() - whole;
  // Rounds up to whole groups: 5 bytes give (5 + 2) / 3 * 4 = 8 characters, of which the last is
  // padding.
  const size_t size = (data.size() + 2) / 3 * 4;
  std::string out;
  // The callback's size argument is not used: libstdc++ 12 passes the
  // capacity there.
  out.resize_and_overwrite(size, [&](char* p, size_t) {
    size_t o = 0;
    for (size_t i = 0; i < whole; i += 3) {
      uint32_t v = in[i] << 16 | in[i + 1] << 8 | in[i + 2];
      p[o] = chars[v >> 18];
      p[o + 1] = chars[(v >> 12) & 0x3f];
      p[o + 2] = chars[(v >> 6) & 0x3f];
      p[o + 3] = chars[v & 0x3f];
      o += 4;
    }
    if (rest > 0) {
      // Missing bytes count as zero bits: "f" becomes 0x660000, whose top two 6-bit values are 25
      // and 32, hence "Zg==".
      uint32_t v = in[whole] << 16;
      if (rest == 2) v |= in[whole + 1] << 8;
      p[o] = chars[v >> 18];
      p[o + 1] = chars[(v >> 12) & 0x3f];
      p[o + 2] = rest == 2 ? chars[(v >> 6) & 0x3f] : kPad;
      p[o + 3] = kPad;
    }
    return size;
  });
  return out;
}

Result<std::string> DecodeBase64(std::string_view text,
                                 Base64Alphabet alphabet) {
  const DecodeTable& table =
      alphabet == Base64Alphabet::kStandard ? kStandardTable : kUrlSafeTable;
  // SIZE_MAX serves as "no fault", as no offset into a text can reach it.
  size_t bad = SIZE_MAX;
  std::string out;
  // The room is an upper bound; the string is then cut to the count Decode returns. "Zm9vYg=="
  // gets 9 bytes of room and keeps 4.
  out.resize_and_overwrite(text.size() / 4 * 3 + 3, [&](char* p, size_t) {
    return Decode(text, table, p, &bad);
  });
  if (bad != SIZE_MAX) return Fail(IllegalData(bad));
  return out;
}

}  // namespace cryptoengine
