/*
 * Converts between the trace headers and a SpanContext. Parsing checks the fixed layout of the
 * traceparent first, then decodes its fields, and only then looks at the tracestate, which can
 * empty the trace state but not reject the parent. The tracestate is checked member by member and
 * rebuilt without blanks or empty members. The helpers work on views into the caller's text, and
 * only the finished result is copied out.
 */
#include "observability/trace_context.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <vector>

namespace cryptoengine::observability {
namespace {

constexpr size_t kVersion00Size = 55;  // 2+1+32+1+16+1+2
constexpr size_t kMaxTraceStateMembers = 32;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is not allowed either
}

// Reads 2*N lower-case hex digits into `out`.
template <size_t N>
bool ParseHex(std::string_view text, std::array<uint8_t, N>& out) {
  // The exact length check keeps the indexing below in range. On a bad digit `out` may be partly
  // written, so callers must discard it when this returns false. Example: "4b" gives 4 << 4 | 11 =
  // 75.
  if (text.size() != 2 * N) return false;
  for (size_t i = 0; i < N; ++i) {
    const int hi = HexValue(text[2 * i]);
    const int lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

bool IsLowerAlpha(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsKeyChar(char c) {
  return IsLowerAlpha(c) || IsDigit(c) || c == '_' || c == '-' || c == '*' ||
         c == '/';
}

// simple-key, or tenant-id "@" system-id.
bool ValidKey(std::string_view key) {
  const size_t at = key.find('@');
  // Only the tenant part may start with a digit: "9tenant@vendor" passes, "9key" does not. The
  // limits 241 + 1 + 14 add up to the 256 of a simple key. A second '@' lands in the system part
  // and fails there, as it is not a key character.
  auto part_ok = [](std::string_view part, size_t max, bool digit_first) {
    if (part.empty() || part.size() > max) return false;
    if (!IsLowerAlpha(part[0]) && !(digit_first && IsDigit(part[0]))) {
      return false;
    }
    return std::all_of(part.begin(), part.end(), IsKeyChar);
  };
  if (at == std::string_view::npos) return part_ok(key, 256, false);
  return part_ok(key.substr(0, at), 241, true) &&
         part_ok(key.substr(at + 1), 14, false);
}

bool ValidValue(std::string_view value) {
  // Blanks inside a value are allowed, but not at its end.
  if (value.empty() || value.size() > 256 || value.back() == ' ') return false;
  return std::all_of(value.begin(), value.end(), [](char c) {
    return c >= 0x20 && c <= 0x7e && c != ',' && c != '=';
  });
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// The list members of a valid tracestate joined by commas; empty when the
// value is malformed (which drops it).
std::string NormalizeTraceState(std::string_view value) {
  std::vector<std::string_view> members;
  std::set<std::string_view> keys;
  while (true) {
    const size_t comma = value.find(',');
    // Without a further comma, `comma` is npos and substr takes the rest, so the last member goes
    // through the same checks.
    const std::string_view member = TrimBlanks(value.substr(0, comma));
    if (!member.empty()) {
      // The split is at the first '='; a second one stays in the value, where ValidValue refuses
      // it.
      const size_t eq = member.find('=');
      if (eq == std::string_view::npos) return {};
      const std::string_view key = member.substr(0, eq);
      // One bad or repeated member, or a 33rd one, drops the whole list instead of just that
      // member. The size is tested before push_back, so 32 members still pass.
      if (!ValidKey(key) || !ValidValue(member.substr(eq + 1)) ||
          !keys.insert(key).second || members.size() == kMaxTraceStateMembers) {
        return {};
      }
      members.push_back(member);
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  std::string out;
  for (std::string_view member : members) {
    if (!out.empty()) out.push_back(',');
    out.append(member);
  }
  return out;
}

}  // namespace

std::optional<SpanContext> ParseTraceContext(std::string_view traceparent,
                                             std::string_view tracestate) {
  const std::string_view h = traceparent;
  // The length comes first: it makes the fixed offsets used here and below readable. The dashes at
  // 2, 35 and 52 separate fields starting at 0, 3, 36 and 53.
  if (h.size() < kVersion00Size || h[2] != '-' || h[35] != '-' ||
      h[52] != '-') {
    return std::nullopt;
  }
  std::array<uint8_t, 1> version;
  std::array<uint8_t, 1> flags;
  SpanContext span;
  if (!ParseHex(h.substr(0, 2), version) || version[0] == 0xff ||
      !ParseHex(h.substr(3, 32), span.trace_id) ||
      !ParseHex(h.substr(36, 16), span.span_id) ||
      !ParseHex(h.substr(53, 2), flags) || !span.IsValid()) {
    return std::nullopt;
  }
  // Version 00 has exactly these fields; later versions may append more.
  if (h.size() > kVersion00Size && (version[0] == 0 || h[55] != '-')) {
    return std::nullopt;
  }
  // Only the lowest bit counts: flags 03 mean sampled, 02 not sampled.
  span.sampled = (flags[0] & 0x01) != 0;
  span.trace_state = NormalizeTraceState(tracestate);
  return span;
}

// Only the sampled bit is written as flags, and the trace state is not part of this value.
std::string FormatTraceparent(const SpanContext& span) {
  std::string out = "00-";
  out += span.TraceIDHex();
  out += '-';
  out += span.SpanIDHex();
  out += span.sampled ? "-01" : "-00";
  return out;
}

}  // namespace cryptoengine::observability
