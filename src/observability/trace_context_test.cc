/*
 * Runs the header parser over tables of good and bad values and checks that formatting reverses
 * it. Header assembles a traceparent from its four fields, so each case can spoil one thing and
 * leave the rest valid. The tracestate tests pair their input with a good traceparent, so that a
 * parent must come back even when the list is dropped.
 */
#include "observability/trace_context.h"

#include <gtest/gtest.h>

namespace cryptoengine::observability {
namespace {

constexpr char kTrace[] = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr char kSpan[] = "00f067aa0ba902b7";

// Nothing is checked or padded here, so fields of the wrong length or with wrong digits pass
// through to the parser.
std::string Header(std::string_view version, std::string_view trace,
                   std::string_view span, std::string_view flags) {
  return std::string(version) + "-" + std::string(trace) + "-" +
         std::string(span) + "-" + std::string(flags);
}

TEST(TraceContextTest, ReadsWellFormedTraceparent) {
  struct Case {
    std::string header;
    bool sampled;
  };
  // Version cc with no extra fields is accepted too: an unknown version needs only the version 00
  // layout at its start.
  const Case cases[] = {
      {Header("00", kTrace, kSpan, "01"), true},
      {Header("00", kTrace, kSpan, "00"), false},
      {Header("00", kTrace, kSpan, "03"), true},  // unknown flags ignored
      {Header("00", kTrace, kSpan, "02"), false},
      // a later version may add fields after another dash
      {Header("01", kTrace, kSpan, "01") + "-future", true},
      {Header("cc", kTrace, kSpan, "00"), false},
  };
  for (const Case& c : cases) {
    std::optional<SpanContext> span = ParseTraceContext(c.header, "");
    ASSERT_TRUE(span.has_value()) << c.header;
    EXPECT_EQ(span->TraceIDHex(), kTrace);
    EXPECT_EQ(span->SpanIDHex(), kSpan);
    EXPECT_EQ(span->sampled, c.sampled) << c.header;
  }
}

TEST(TraceContextTest, IgnoresMalformedTraceparent) {
  const std::string zeros32(32, '0');
  const std::string zeros16(16, '0');
  // Each case fails at a particular check. Cutting one digit from the trace ID leaves 54
  // characters, one short of the minimum. The long run of dashes has a dash at every separator
  // position and is refused only when its version is read as hex.
  const std::string cases[] = {
      "",
      "garbage",
      Header("ff", kTrace, kSpan, "01"),    // forbidden version
      Header("00", zeros32, kSpan, "01"),   // zero trace ID
      Header("00", kTrace, zeros16, "01"),  // zero span ID
      Header("00", "4BF92F3577B34DA6A3CE929D0E0E4736", kSpan, "01"),  // upper
      Header("00", kTrace, kSpan, "01") + "-extra",  // version 00 is closed
      Header("01", kTrace, kSpan, "01") + "extra",   // no dash before more
      Header("00", std::string(kTrace).substr(1), kSpan, "01"),
      Header("0x", kTrace, kSpan, "01"),
      Header("00", kTrace, kSpan, "0g"),
      "00_" + std::string(kTrace) + "_" + kSpan + "_01",
      Header("00", kTrace, kSpan, "01").substr(0, 54),
      std::string(100000, '-'),
  };
  for (const std::string& header : cases) {
    // The tracestate is valid, which must not rescue a bad traceparent. The message is cut to 80
    // characters because one input has 100000.
    EXPECT_FALSE(ParseTraceContext(header, "a=b").has_value())
        << header.substr(0, 80);
  }
}

TEST(TraceContextTest, KeepsValidTracestateAndDropsMalformedOne) {
  struct Case {
    std::string tracestate;
    std::string kept;
  };
  // An empty `kept` means that the whole list was dropped, except in the first case, where there
  // was none. Blanks around members and empty members vanish: " a=1 ,, b=2" and a tab becomes
  // "a=1,b=2". The system part "toolongsystemid" has 15 characters, one over its limit of 14, and
  // the 257 x's are one over the limit for a value.
  const Case cases[] = {
      {"", ""},
      {"congo=t61rcWkgMzE", "congo=t61rcWkgMzE"},
      {"rojo=00f067aa0ba902b7, congo=t61rcWkgMzE",
       "rojo=00f067aa0ba902b7,congo=t61rcWkgMzE"},
      {" a=1 ,, b=2\t", "a=1,b=2"},
      {"tenant1@vendor=x", "tenant1@vendor=x"},
      {"9tenant@vendor=x", "9tenant@vendor=x"},
      {"a=1,a=2", ""},  // duplicate key
      {"Upper=1", ""},  // key must be lower case
      {"a", ""},        // no value
      {"a=", ""},       // empty value
      {"a=b=c", ""},    // '=' inside the value
      {"a=\x01", ""},   // control character
      {"9key=1", ""},   // simple key starts with a letter
      {"t@toolongsystemid=1", ""},
      {std::string("a=") + std::string(257, 'x'), ""},
  };
  for (const Case& c : cases) {
    std::optional<SpanContext> span =
        ParseTraceContext(Header("00", kTrace, kSpan, "01"), c.tracestate);
    ASSERT_TRUE(span.has_value()) << c.tracestate;
    EXPECT_EQ(span->trace_state, c.kept) << c.tracestate;
  }
}

TEST(TraceContextTest, AtMost32TracestateMembers) {
  std::string members;
  // Builds k0=v to k32=v, 33 distinct keys, so that only the count can make the list invalid.
  for (int i = 0; i < 33; ++i) {
    if (i > 0) members += ",";
    members += "k" + std::to_string(i) + "=v";
  }
  const std::string header = Header("00", kTrace, kSpan, "01");
  EXPECT_EQ(ParseTraceContext(header, members)->trace_state, "");
  // Cutting at the last comma removes k32 and leaves exactly 32 members, which must come back
  // unchanged.
  const std::string first32 = members.substr(0, members.rfind(','));
  EXPECT_EQ(ParseTraceContext(header, first32)->trace_state, first32);
}

// Both flag values are tried because the sampled bit is the only flag that survives the round
// trip.
TEST(TraceContextTest, FormatReadsBack) {
  for (bool sampled : {true, false}) {
    SpanContext span = *ParseTraceContext(
        Header("00", kTrace, kSpan, sampled ? "01" : "00"), "");
    EXPECT_EQ(FormatTraceparent(span),
              Header("00", kTrace, kSpan, sampled ? "01" : "00"));
  }
}

}  // namespace
}  // namespace cryptoengine::observability
