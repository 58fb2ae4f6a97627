#include "json/value_reader.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "json/string_escape.h"

namespace cryptoengine::json {
namespace {

bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// Bytes that end a scalar's run.
bool EndsScalar(char c) {
  switch (c) {
    case ',':
    case ':':
    case '[':
    case ']':
    case '{':
    case '}':
    case '"':
      return true;
    default:
      return IsBlank(c);
  }
}

// Bytes that cannot start a value.
bool StartsNoValue(char c) {
  return c == ',' || c == ':' || c == ']' || c == '}';
}

size_t SkipBlanksAndCommas(std::string_view text, size_t pos) {
  while (pos < text.size() && (IsBlank(text[pos]) || text[pos] == ',')) ++pos;
  return pos;
}

bool IsInteger(std::string_view number) {
  if (!number.empty() && number.front() == '-') number.remove_prefix(1);
  if (number.empty()) return false;
  for (char c : number) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A number with a fraction or exponent in shortest round-trip decimal without
// exponent, into `scratch`; the number as written when it does not parse in
// full or is out of range.
std::string_view FormatNumber(std::string_view number, std::string& scratch) {
  double value;
  const char* end = number.data() + number.size();
  auto [parsed, error] = std::from_chars(number.data(), end, value);
  if (error != std::errc() || parsed != end || !std::isfinite(value)) {
    return number;
  }
  // The longest fixed form of a finite double: "-0." and 324 more digits.
  char digits[400];
  auto [written, overflow] = std::to_chars(digits, digits + sizeof digits,
                                           value, std::chars_format::fixed);
  if (overflow != std::errc()) return number;
  scratch.assign(digits, written);
  return scratch;
}

// Containers are skipped in blocks of 64 bytes, with one bit per byte for
// each kind of byte that matters.
constexpr size_t kBlockSize = 64;

struct BlockMasks {
  uint64_t quote;  // "
  uint64_t backslash;
  uint64_t open;   // [ {
  uint64_t close;  // ] }
};

// REQUIRES: 64 readable bytes at `block`.
BlockMasks Classify(const char* block) {
  BlockMasks masks{};
#ifdef __SSE2__
  // "[" and "{" (and "]" and "}") differ only in bit 0x20.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i open = _mm_set1_epi8('{');
  const __m128i close = _mm_set1_epi8('}');
  const __m128i case_bit = _mm_set1_epi8(0x20);
  for (int i = 0; i < 4; ++i) {
    __m128i bytes =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i));
    __m128i folded = _mm_or_si128(bytes, case_bit);
    auto bits = [i](__m128i hits) {
      return uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(hits))}
             << (16 * i);
    };
    masks.quote |= bits(_mm_cmpeq_epi8(bytes, quote));
    masks.backslash |= bits(_mm_cmpeq_epi8(bytes, backslash));
    masks.open |= bits(_mm_cmpeq_epi8(folded, open));
    masks.close |= bits(_mm_cmpeq_epi8(folded, close));
  }
#else
  for (size_t i = 0; i < kBlockSize; ++i) {
    uint64_t bit = uint64_t{1} << i;
    char c = block[i];
    if (c == '"') masks.quote |= bit;
    if (c == '\\') masks.backslash |= bit;
    if (c == '[' || c == '{') masks.open |= bit;
    if (c == ']' || c == '}') masks.close |= bit;
  }
#endif
  return masks;
}

// The bytes of a block that a backslash escapes: each backslash not itself
// escaped escapes the byte after it. `carry` says that the first byte is
// escaped by the previous block, and is set for the next one.
uint64_t EscapedBytes(uint64_t backslashes, bool& carry) {
  uint64_t escaped = carry ? 1 : 0;
  carry = false;
  for (uint64_t escapes = backslashes & ~escaped; escapes != 0;) {
    int i = std::countr_zero(escapes);
    if (i == 63) {
      carry = true;
      break;
    }
    escaped |= uint64_t{1} << (i + 1);
    escapes &= ~((uint64_t{2} << (i + 1)) - 1);  // bits up to i + 1 done
  }
  return escaped;
}

// The number of set bits, without a library call where the target has no
// popcount instruction.
size_t CountBits(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555);
  x = (x & 0x3333333333333333) + ((x >> 2) & 0x3333333333333333);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0F;
  return (x * 0x0101010101010101) >> 56;
}

// Bit i of the result is the parity of bits 0 to i of `x`: with the quotes
// of a block, the bytes inside strings (opening quote included).
uint64_t PrefixXor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// SkipToClose's block step one byte at a time, for blocks the masks cannot
// read: the block starts at `pos`, inside a string when `in_string`, with its
// first byte escaped when `escape_next`; both are updated for the next block.
// The index past the closing bracket, or kUnclosed with `depth` updated.
size_t SkipBytesToClose(const char* block, size_t pos, size_t& depth,
                        bool& in_string, bool& escape_next) {
  for (size_t i = 0; i < kBlockSize; ++i) {
    const char c = block[i];
    if (in_string) {
      if (escape_next) {
        escape_next = false;
      } else if (c == '\\') {
        escape_next = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && --depth == 0) {
      return pos + i + 1;
    }
  }
  return kUnclosed;
}

}  // namespace

size_t SkipBlanks(std::string_view text, size_t pos) {
  while (pos < text.size() && IsBlank(text[pos])) ++pos;
  return pos;
}

size_t SkipToClose(std::string_view text, size_t pos, size_t depth) {
  const size_t n = text.size();
  // Most containers close within a few bytes: read the first block's worth
  // byte by byte, skipping whole strings, before counting in blocks.
  for (const size_t short_end = std::min(n, pos + kBlockSize); pos < short_end;
       ++pos) {
    switch (text[pos]) {
      case '"':
        pos = FindClosingQuote(text, pos + 1);
        if (pos == std::string_view::npos) return kUnclosed;
        break;
      case '[':
      case '{':
        ++depth;
        break;
      case ']':
      case '}':
        if (--depth == 0) return pos + 1;
        break;
      default:
        break;
    }
  }
  bool in_string = false;
  bool escape_next = false;
  for (; pos < n; pos += kBlockSize) {
    char padded[kBlockSize];
    const char* block = text.data() + pos;
    if (n - pos < kBlockSize) {
      std::memcpy(padded, block, n - pos);
      std::memset(padded + (n - pos), ' ', kBlockSize - (n - pos));
      block = padded;
    }
    BlockMasks masks = Classify(block);
    const bool was_in_string = in_string;
    const bool was_escaped = escape_next;
    uint64_t quotes = masks.quote & ~EscapedBytes(masks.backslash, escape_next);
    uint64_t inside = PrefixXor(quotes) ^ (in_string ? ~uint64_t{0} : 0);
    if ((masks.backslash & ~inside) != 0) {
      // A backslash outside strings (not JSON) escapes nothing, as when a
      // value is read item by item; the masks took it for an escape.
      in_string = was_in_string;
      escape_next = was_escaped;
      const size_t close =
          SkipBytesToClose(block, pos, depth, in_string, escape_next);
      if (close != kUnclosed) return close;
      continue;
    }
    in_string = (inside >> 63) != 0;
    uint64_t opens = masks.open & ~inside;
    uint64_t closes = masks.close & ~inside;
    size_t close_count = CountBits(closes);
    if (close_count < depth) {
      depth = depth + CountBits(opens) - close_count;
      continue;
    }
    for (uint64_t brackets = opens | closes; brackets != 0;
         brackets &= brackets - 1) {
      int i = std::countr_zero(brackets);
      if ((opens >> i) & 1) {
        ++depth;
      } else if (--depth == 0) {
        return pos + i + 1;
      }
    }
  }
  return kUnclosed;
}

size_t ValueEnd(std::string_view text, size_t pos) {
  switch (text[pos]) {
    case '"': {
      size_t close = FindClosingQuote(text, pos + 1);
      return close == std::string_view::npos ? kUnclosed : close + 1;
    }
    case '[':
    case '{':
      return SkipToClose(text, pos + 1, 1);
    default:
      do {
        ++pos;
      } while (pos < text.size() && !EndsScalar(text[pos]));
      return pos;
  }
}

Step NextMember(std::string_view text, size_t pos) {
  constexpr Step kMalformed{Step::kMalformed, 0, {}};
  pos = SkipBlanksAndCommas(text, pos);
  if (pos == text.size()) return kMalformed;
  if (text[pos] == '}') return {Step::kEnd, pos + 1, {}};
  if (text[pos] != '"') return kMalformed;
  size_t close = FindClosingQuote(text, pos + 1);
  if (close == std::string_view::npos) return kMalformed;
  std::string_view key = text.substr(pos + 1, close - pos - 1);
  pos = SkipBlanks(text, close + 1);
  if (pos == text.size() || text[pos] != ':') return kMalformed;
  pos = SkipBlanks(text, pos + 1);
  if (pos == text.size() || StartsNoValue(text[pos])) return kMalformed;
  return {Step::kItem, pos, key};
}

Step NextElement(std::string_view text, size_t pos) {
  pos = SkipBlanksAndCommas(text, pos);
  if (pos == text.size()) return {Step::kMalformed, 0, {}};
  if (text[pos] == ']') return {Step::kEnd, pos + 1, {}};
  if (StartsNoValue(text[pos])) return {Step::kMalformed, 0, {}};
  return {Step::kItem, pos, {}};
}

bool KeyEquals(std::string_view raw, std::string_view name,
               std::string& scratch) {
  if (std::memchr(raw.data(), '\\', raw.size()) == nullptr) return raw == name;
  return UnescapeBytes(raw, scratch) == name;
}

std::optional<std::string_view> FindMember(std::string_view text,
                                           std::string_view name) {
  if (text.empty() || text.front() != '{') return std::nullopt;
  std::string scratch;
  size_t pos = 1;
  for (;;) {
    Step step = NextMember(text, pos);
    if (step.kind != Step::kItem) return std::nullopt;
    pos = ValueEnd(text, step.pos);
    if (pos == kUnclosed) return std::nullopt;
    if (KeyEquals(step.key, name, scratch)) {
      return text.substr(step.pos, pos - step.pos);
    }
  }
}

std::string_view StringForm(std::string_view value, std::string& scratch) {
  if (value.empty()) return value;
  switch (value.front()) {
    case '"': {
      std::string_view body = value.substr(1);
      if (!body.empty() && body.back() == '"') body.remove_suffix(1);
      return UnescapeBytes(body, scratch);
    }
    case '[':
    case '{':
    case 't':
    case 'f':
      return value;
    case 'n':
      return value == "null" ? std::string_view() : value;
    default:
      return IsInteger(value) ? value : FormatNumber(value, scratch);
  }
}

}  // namespace cryptoengine::json
