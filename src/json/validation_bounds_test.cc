// Hostile schema/payload pairs: each must end on its own, well before its
// deadline, with a bounded report and a bounded growth of the process's
// peak resident memory.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "json/validation_report.h"

namespace cryptoengine::json {
namespace {

using testing::EndsWith;
using testing::StartsWith;

// The peak resident set size of this process in KiB (VmHWM).
long PeakRssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Resets the peak to the current resident size, so a later PeakRssKiB()
// shows what happened since; false where the kernel refuses, and in
// sanitizer builds, whose shadow memory and quarantine make resident sizes
// say nothing about the code's own use.
bool ResetPeakRss() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return false;
#endif
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return clear.good();
}

// "[item,item,...]" with `n` items.
std::string Array(size_t n, std::string_view item) {
  std::string out = "[";
  out.reserve(n * (item.size() + 1) + 1);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += item;
  }
  out += ']';
  return out;
}

// `levels` nested two-way "anyOf"s through references: a tiny schema whose
// failure tree has about 2^(levels+2) nodes.
std::string NestedAnyOf(int levels) {
  std::string out = R"({"$defs": {"l0": {"type": "string"})";
  for (int i = 1; i <= levels; ++i) {
    std::string ref = R"({"$ref": "#/$defs/l)" + std::to_string(i - 1) + "\"}";
    out += ", \"l" + std::to_string(i) + "\": {\"anyOf\": [" + ref + ", " +
           ref + "]}";
  }
  return out + R"(}, "$ref": "#/$defs/l)" + std::to_string(levels) + "\"}";
}

// "[0,1,2,...]".
std::string DistinctNumbers(int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += std::to_string(i);
  }
  return out + "]";
}

std::string EnumOfNumbers(int count) {
  std::string values;
  for (int i = 1; i <= count; ++i) {
    if (i > 1) values += ',';
    values += std::to_string(i);
  }
  return R"({"items": {"enum": [)" + values + "]}}";
}

struct Bomb {
  std::string name;
  std::string payload;
  std::string schema;
  long max_rss_growth_mib;
};

constexpr size_t kBombCount = 4;

Bomb MakeBomb(size_t i) {
  switch (i) {
    case 0:
      return {"200 KB key over 1 M failing items",
              "{\"" + std::string(200'000, 'k') +
                  "\": " + Array(1'000'000, "0") + "}",
              R"({"additionalProperties": {"items": {"type": "string"}}})",
              256};
    case 1:
      return {"enum of 20,000 values over 1 M items", Array(1'000'000, "0"),
              EnumOfNumbers(20'000), 256};
    case 2:
      return {"17 levels of two-way anyOf", "0", NestedAnyOf(17), 64};
    default:
      return {"uniqueItems and a failing type over 1 M distinct numbers",
              DistinctNumbers(1'000'000),
              R"({"uniqueItems": true, "items": {"type": "string"}})", 256};
  }
}

class ValidationBombTest : public testing::TestWithParam<size_t> {};

TEST_P(ValidationBombTest, EndsWithBoundedReportAndMemory) {
  const Bomb bomb = MakeBomb(GetParam());
  SCOPED_TRACE(bomb.name);
  bool reset = ResetPeakRss();
  long before = PeakRssKiB();
  CallContext ctx = CallContext().WithDeadline(CallContext::Clock::now() +
                                               std::chrono::seconds(60));
  auto r = validateJSON(ctx, bomb.payload, bomb.schema);
  long growth_mib = (PeakRssKiB() - before) / 1024;

  // It ended on its own (a deadline error would say it did not).
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(r->has_value());
  const ValidationReport& report = **r;
  EXPECT_FALSE(report.Valid);
  ASSERT_GE(report.Errors.size(), 2u);
  EXPECT_LE(report.Errors.size(), kMaxReportEntries + 1);
  size_t bytes = 0;
  for (const ValidationError& e : report.Errors) {
    EXPECT_LE(e.Message.size(), kMaxMessageBytes + 3);
    EXPECT_LE(e.Path.size(), kMaxMessageBytes + 3);
    bytes += e.Path.size() + e.Message.size() + e.Keyword.size();
  }
  EXPECT_LE(bytes, kMaxReportBytes + 100);
  EXPECT_EQ(report.Errors.front().Path, "$");
  EXPECT_EQ(report.Errors.front().Keyword, "unknown");
  if (reset) {
    EXPECT_LE(growth_mib, bomb.max_rss_growth_mib);
  }
}

INSTANTIATE_TEST_SUITE_P(Bombs, ValidationBombTest,
                         testing::Range<size_t>(0, kBombCount));

TEST(ValidationBounds, LongReportsEndWithTheCountOfTheRest) {
  // 3,000 failing items: the root, then the first entries in order, then
  // one entry for everything not listed.
  ValidationReport report = **validateJSON(CallContext(), Array(3000, "0"),
                                           R"({"items": {"type": "string"}})");
  ASSERT_EQ(report.Errors.size(), kMaxReportEntries + 1);
  EXPECT_EQ(report.Errors[1].Path, "/0");
  EXPECT_EQ(report.Errors[1].Keyword, "type");
  EXPECT_EQ(report.Errors[kMaxReportEntries - 1].Path,
            "/" + std::to_string(kMaxReportEntries - 2));
  const ValidationError& last = report.Errors.back();
  EXPECT_EQ(last.Path, "$");
  EXPECT_EQ(last.Keyword, "unknown");
  EXPECT_EQ(
      last.Message,
      "... and " + std::to_string(3001 - kMaxReportEntries) + " more errors");
  // The root's summary still counts every failure.
  EXPECT_THAT(report.Errors[0].Message, EndsWith("; and 2995 more"));
}

TEST(ValidationBounds, MessagesQuotingHugeValuesAreCut) {
  std::string key(1 << 20, 'k');
  ValidationReport report = **validateJSON(
      CallContext(), "{\"" + key + "\": 1}",
      R"({"additionalProperties": false, "propertyNames": {"maxLength": 3}})");
  ASSERT_GE(report.Errors.size(), 3u);
  for (const ValidationError& e : report.Errors) {
    EXPECT_LE(e.Message.size(), kMaxMessageBytes + 3) << e.Keyword;
    EXPECT_LE(e.Path.size(), kMaxMessageBytes + 3) << e.Keyword;
  }
  EXPECT_THAT(report.Errors[1].Message,
              StartsWith("additional properties are not allowed: \"kkk"));
  EXPECT_THAT(report.Errors[1].Message, EndsWith("..."));
  EXPECT_EQ(report.Errors[2].Keyword, "propertyNames");
  EXPECT_THAT(report.Errors[2].Path, StartsWith("/kkk"));
  EXPECT_THAT(report.Errors[2].Path, EndsWith("..."));
}

TEST(ValidationBounds, DoneContextStopsTheCall) {
  std::stop_source cancelled;
  cancelled.request_stop();
  struct Case {
    std::string name;
    CallContext ctx;
    std::string want;
  } cases[] = {
      {"cancelled before", CallContext().WithStopToken(cancelled.get_token()),
       "validating payload: context canceled"},
      // The enum bomb runs for far longer than this deadline.
      {"deadline passes mid-validation",
       CallContext().WithDeadline(CallContext::Clock::now() +
                                  std::chrono::milliseconds(50)),
       "validating payload: context deadline exceeded"},
  };
  std::string payload = Array(1'000'000, "0");
  std::string schema = EnumOfNumbers(20'000);
  for (const Case& c : cases) {
    auto r = validateJSON(c.ctx, payload, schema);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    EXPECT_FALSE(r.error().Is(ErrKind::kInvalidJSONSchema)) << c.name;
  }
}

TEST(ValidationBounds, DeadlineStopsCompilingManyPatterns) {
  // 20,000 patterns ran for 13 s past a 100 ms deadline before the compiler
  // looked at the context between patterns (each "\\p{L}" took RE2 about
  // 0.6 ms to compile). Compiling one now takes microseconds, so there are
  // enough of them to outlast the deadline still. The bound below is
  // generous; the call ends just after its deadline.
  constexpr int kPatterns = 200'000;
  std::string properties = R"({"patternProperties": {)";
  for (int i = 0; i < kPatterns; ++i) {
    properties += (i == 0 ? "" : ",") + fmt::format(R"("\\p{{L}}{}": true)", i);
  }
  properties += "}}";
  const std::string schemas[] = {
      R"({"allOf": )" + Array(kPatterns, R"({"pattern": "\\p{L}"})") + "}",
      properties};
  for (const std::string& s : schemas) {
    const auto start = std::chrono::steady_clock::now();
    auto r =
        validateJSON(CallContext().WithDeadline(CallContext::Clock::now() +
                                                std::chrono::milliseconds(100)),
                     "\"x\"", s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "validating payload: context deadline exceeded");
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::seconds(5));
  }
}

TEST(ValidationBounds, SchemasUnderLongKeysCompileInLinearSpace) {
  // 100 levels of "properties" under 60 KB keys: recording where each
  // subschema sits must not cost its whole pointer (that is 300 MB here),
  // and a failure naming such a place stays short.
  const std::string key(60'000, 'k');
  std::string schema;
  for (int i = 0; i < 100; ++i) schema += "{\"properties\": {\"" + key + "\": ";
  schema += R"({"minLength": -1})";
  for (int i = 0; i < 100; ++i) schema += "}}";
  bool reset = ResetPeakRss();
  long before = PeakRssKiB();
  auto r = validateJSON(CallContext(), "1", schema);
  long growth_mib = (PeakRssKiB() - before) / 1024;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrKind::kInvalidJSONSchema));
  EXPECT_LE(r.error().message().size(), 2 * kMaxMessageBytes);
  if (reset) {
    EXPECT_LE(growth_mib, 64);
  }
}

// A payload that satisfies its schema: its parsed form (16-byte nodes, views
// of the text) keeps the peak resident memory within 8 times its size.
struct Compact {
  std::string name;
  std::string payload;
  std::string schema;
};

Compact MakeCompact(size_t i) {
  switch (i) {
    case 0: {
      // 7.9 M small numbers filling a 16 MiB message.
      constexpr size_t kCount = 7'900'000, kSize = 16 << 20;
      size_t two_digit = kSize - 2 - (kCount - 1) - kCount;
      std::string p = "[";
      p.reserve(kSize);
      for (size_t n = 0; n < kCount; ++n) {
        if (n > 0) p += ',';
        p += n < two_digit ? "10" : "0";
      }
      p += ']';
      return {
          "7.9 M small numbers", std::move(p),
          R"({"type": "array", "items": {"type": "integer", "minimum": 0}})"};
    }
    case 1:
      return {"empty arrays", Array(2'000'000, "[]"),
              R"({"items": {"maxItems": 0}})"};
    case 2:
      return {"empty objects", Array(2'000'000, "{}"),
              R"({"items": {"type": "object"}})"};
    case 3: {
      std::string p = "{";
      for (int n = 0; n < 500'000; ++n) {
        if (n > 0) p += ',';
        p += "\"" + std::to_string(n) + "\":0";
      }
      return {"members", p + "}",
              R"({"additionalProperties": {"type": "integer"}})"};
    }
    default: {
      std::string p = "[";
      for (int n = 0; n < 2'000'000; ++n) {
        p += n % 2 ? "\"a\"," : "\"\\n\",";
      }
      p.back() = ']';
      return {"short strings, some escaped", std::move(p),
              R"({"items": {"type": "string"}})"};
    }
  }
}

class CompactDocumentTest : public testing::TestWithParam<size_t> {};

TEST_P(CompactDocumentTest, PeakMemoryStaysWithinEightTimesThePayload) {
  Compact c = MakeCompact(GetParam());
  SCOPED_TRACE(c.name);
  if (!ResetPeakRss()) GTEST_SKIP() << "the peak resident size cannot be reset";
  long before = PeakRssKiB();
  auto r = validateJSON(CallContext(), c.payload, c.schema);
  long growth_kib = PeakRssKiB() - before;
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(r->has_value());
  EXPECT_TRUE((*r)->Valid) << ((*r)->Errors.empty() ? ""
                                                    : (*r)->Errors[0].Message);
  EXPECT_LE(growth_kib * 1024, static_cast<long>(8 * c.payload.size()));
}

INSTANTIATE_TEST_SUITE_P(Shapes, CompactDocumentTest,
                         testing::Range<size_t>(0, 5));

}  // namespace
}  // namespace cryptoengine::json
