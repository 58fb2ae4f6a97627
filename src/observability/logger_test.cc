/*
 * Drives the logger through its public calls and checks the encoded text it produces. Most tests
 * build a config from BaseConfig, collect the lines in memory through Captured and read them back
 * with Parse. The concurrency test redirects standard error to a file instead, and the death tests
 * match what a child process prints. The two time zone tests change TZ for the whole process, so
 * they must put it back before they end and cannot share the process with threads that read it.
 */
#include "observability/logger.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <simdjson.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "observability/logger_encoder.h"

namespace cryptoengine::observability {

// Writes one record at `level`; its name is exported, so it shows in stack
// traces (the test's own functions are local to this file).
[[gnu::noinline]] void StackProbe(const SugaredLogger& logger, LogLevel level) {
  // Levels without a case, such as kDebug or kFatal, also end in DPanicf and give a dpanic record.
  // DPanicf returns only when the logger is not in development mode, so a development logger must
  // not be passed here with those levels.
  switch (level) {
    case LogLevel::kInfo:
      logger.Info("x");
      break;
    case LogLevel::kWarn:
      logger.Warn("x");
      break;
    case LogLevel::kError:
      logger.Errorw("x");
      break;
    default:
      logger.DPanicf("{}", "x");
      break;
  }
}

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Leaves the level and the development flag at their defaults. The tests rely on those defaults:
// info records get through, and DPanic returns instead of stopping the process.
LoggerConfig BaseConfig() {
  LoggerConfig config;
  config.node_id = "node-1";
  config.service_name = "crypto-engine";
  config.version = "1.2.3";
  config.encoding = "json";
  return config;
}

// A logger whose lines are collected in memory.
struct Captured {
  explicit Captured(const LoggerConfig& config) {
    // The callback holds its own copy of the shared pointer, not `this`, so it stays valid when a
    // Captured is copied or when the logger outlives it.
    auto lines_ptr = lines;
    Result<SugaredLogger> made = NewLoggerWithOutput(
        config,
        [lines_ptr](std::string_view line) { lines_ptr->emplace_back(line); });
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a successful result.
    EXPECT_TRUE(made.has_value()) << made.error().message();
    if (made) logger = *made;
  }
  // Default member initializers run before the constructor body, so the pointer copied there is
  // already set.
  std::shared_ptr<std::vector<std::string>> lines =
      std::make_shared<std::vector<std::string>>();
  SugaredLogger logger;
};

// The keys and the values (as raw JSON) of one record, in order.
struct ParsedRecord {
  // Parallel lists: values[i] belongs to keys[i]. Two vectors rather than a map keep the order of
  // the record and any repeated key visible to the tests.
  std::vector<std::string> keys;
  std::vector<std::string> values;

  // Returns the first match, so a repeated key shows up only in `keys`. A missing key gives
  // "<absent>" rather than a failure, which lets tests assert that a field was left out.
  std::string Value(std::string_view key) const {
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) return values[i];
    }
    return "<absent>";
  }
};

// Turns one output line back into keys and values. A line that does not parse fails the test but
// still returns, with an empty record, so later lookups give "<absent>" instead of crashing.
ParsedRecord Parse(const std::string& line) {
  EXPECT_TRUE(line.ends_with("}\n")) << line;
  // The parsed object and its string views point into the parser's memory. The parser must
  // therefore live until the loop has copied everything into std::string.
  simdjson::dom::parser parser;
  simdjson::dom::object object;
  const auto error = parser.parse(line).get(object);
  EXPECT_FALSE(error) << simdjson::error_message(error) << ": " << line;
  ParsedRecord record;
  if (error) return record;
  for (auto [key, value] : object) {
    record.keys.emplace_back(key);
    std::string_view text;
    // Strings are stored unescaped and without quotes, everything else as compact JSON. The number
    // 2 and the string "2" thus both read as 2; a test that cares about the JSON type has to look
    // at the raw line.
    record.values.push_back(value.get_string().get(text) == simdjson::SUCCESS
                                ? std::string(text)
                                : simdjson::minify(value));
  }
  return record;
}

CallContext ContextWithSpanAndRequestID() {
  SpanContext span;
  // Counting bytes make a swapped, dropped or reordered byte visible in the hex text: the trace ID
  // reads a0a1...af and the span ID b0b1...b7.
  for (size_t i = 0; i < span.trace_id.size(); ++i) span.trace_id[i] = 0xa0 + i;
  for (size_t i = 0; i < span.span_id.size(); ++i) span.span_id[i] = 0xb0 + i;
  return CallContext().WithSpan(span).WithRequestID("req-42");
}

// The exact message is compared, so its wording is part of what is fixed here. "Warn" shows that
// mixed case is refused, and an empty encoding is reported differently from an unknown one.
TEST(LoggerTest, CreationFailures) {
  struct Case {
    std::string level, encoding, error;
  } cases[] = {
      {"verbose", "json",
       "[logger] parse log level: unrecognized level: \"verbose\""},
      {"Warn", "json",
       "[logger] parse log level: unrecognized level: \"Warn\""},
      {"info", "", "[logger] build logger: no encoder name specified"},
      {"info", "xml",
       "[logger] build logger: no encoder registered for name \"xml\""},
  };
  for (const Case& c : cases) {
    LoggerConfig config = BaseConfig();
    config.level = c.level;
    config.encoding = c.encoding;
    Result<SugaredLogger> logger = NewLogger(config);
    // Must be an ASSERT: error() on the next line is meaningful only when no logger was made.
    ASSERT_FALSE(logger.has_value()) << c.level << " " << c.encoding;
    EXPECT_EQ(logger.error().message(), c.error);
  }
}

// An empty level is not an error but selects info, unlike an empty encoding, which makes creation
// fail.
TEST(LoggerTest, ParsesLevelsInLowerAndUpperCase) {
  struct Case {
    std::string text;
    LogLevel level;
  } cases[] = {
      {"", LogLevel::kInfo},         {"debug", LogLevel::kDebug},
      {"DEBUG", LogLevel::kDebug},   {"info", LogLevel::kInfo},
      {"WARN", LogLevel::kWarn},     {"error", LogLevel::kError},
      {"DPANIC", LogLevel::kDPanic}, {"panic", LogLevel::kPanic},
      {"FATAL", LogLevel::kFatal},
  };
  for (const Case& c : cases) {
    LoggerConfig config = BaseConfig();
    config.level = c.text;
    Result<SugaredLogger> logger = NewLogger(config);
    ASSERT_TRUE(logger.has_value()) << c.text;
    EXPECT_EQ(logger->Level(), c.level) << c.text;
  }
}

TEST(LoggerTest, JSONRecordKeysInOrder) {
  Captured out(BaseConfig());
  const SugaredLogger logger =
      out.logger.Named("rpc").With({{"component", "server"}});
  // The expected caller line is the one on which the ErrorwCtx statement starts, so nothing may be
  // inserted between this line and that call.
  const int line = __LINE__ + 1;
  logger.ErrorwCtx(ContextWithSpanAndRequestID(), "call failed",
                   {{"grpc.code", "Internal"}, {"attempt", 2}});

  ASSERT_EQ(out.lines->size(), 1u);
  const ParsedRecord r = Parse(out.lines->front());
  // Fixes the order in which the sources of fields are written: the record's own head, the service
  // fields from the config, the fields added by With, those taken from the call context, those of
  // the call itself, and the stack trace last.
  EXPECT_THAT(
      r.keys,
      ElementsAre("level", "timestamp", "logger", "caller", "msg", "node_id",
                  "service", "version", "component", "trace_id", "span_id",
                  "x_request_id", "grpc.code", "attempt", "stacktrace"));
  EXPECT_EQ(r.Value("level"), "error");
  EXPECT_EQ(r.Value("logger"), "rpc");
  // The caller is shortened to the last directory and the file name, whatever path the compiler
  // was given.
  EXPECT_EQ(r.Value("caller"),
            "observability/logger_test.cc:" + std::to_string(line));
  EXPECT_EQ(r.Value("msg"), "call failed");
  EXPECT_EQ(r.Value("node_id"), "node-1");
  EXPECT_EQ(r.Value("service"), "crypto-engine");
  EXPECT_EQ(r.Value("version"), "1.2.3");
  EXPECT_EQ(r.Value("trace_id"), "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  EXPECT_EQ(r.Value("span_id"), "b0b1b2b3b4b5b6b7");
  EXPECT_EQ(r.Value("x_request_id"), "req-42");
  EXPECT_EQ(r.Value("attempt"), "2");
}

TEST(LoggerTest, PlainFormsCarryNoCallFields) {
  Captured out(BaseConfig());
  out.logger.Info("starting");
  out.logger.InfoCtx(CallContext(), "starting");
  // An invalid span (zero span ID) adds no trace fields.
  SpanContext half;
  // Only the trace ID is set, so the span ID stays zero.
  half.trace_id[0] = 1;
  out.logger.InfoCtx(CallContext().WithSpan(half), "starting");
  ASSERT_EQ(out.lines->size(), 3u);
  // ElementsAre needs an exact match, so this also shows that an unnamed logger writes no "logger"
  // key and that info records carry no stack trace.
  for (const std::string& line : *out.lines) {
    EXPECT_THAT(Parse(line).keys,
                ElementsAre("level", "timestamp", "caller", "msg", "node_id",
                            "service", "version"));
  }
}

// The configured header name becomes a field key by lowering its letters and turning '-' into '_',
// so "Request-Id" gives "request_id". An empty setting falls back to "x_request_id".
TEST(LoggerTest, RequestIDFieldName) {
  struct Case {
    std::string configured, key;
  } cases[] = {
      {"", "x_request_id"},
      {"Request-Id", "request_id"},
      {"X-Request-ID", "x_request_id"},
      {"trace", "trace"},
  };
  for (const Case& c : cases) {
    LoggerConfig config = BaseConfig();
    config.request_id_field_name = c.configured;
    Captured out(config);
    out.logger.InfoCtx(CallContext().WithRequestID("r-1"), "x");
    ASSERT_EQ(out.lines->size(), 1u);
    EXPECT_EQ(Parse(out.lines->front()).Value(c.key), "r-1") << c.configured;
  }
}

// With the threshold at warn, the first three calls are dropped and the last two kept, so index 0
// is the warn record and index 1 the error record. Different call forms are mixed to show that
// each respects the level.
TEST(LoggerTest, LevelFiltersRecords) {
  LoggerConfig config = BaseConfig();
  config.level = "WARN";
  Captured out(config);
  out.logger.Debug("d");
  out.logger.Infow("i");
  out.logger.Infof("{}", 1);
  out.logger.Warnln("w");
  out.logger.Error("e");
  ASSERT_EQ(out.lines->size(), 2u);
  EXPECT_EQ(Parse((*out.lines)[0]).Value("level"), "warn");
  EXPECT_EQ(Parse((*out.lines)[1]).Value("level"), "error");
}

// The rows show the threshold for stack traces: error and above normally, warn and above in
// development mode. disable_stacktrace turns them off even for an error.
TEST(LoggerTest, StacktraceByLevelAndMode) {
  struct Case {
    bool development, disabled;
    LogLevel level;
    bool present;
  } cases[] = {
      {false, false, LogLevel::kInfo, false},
      {false, false, LogLevel::kWarn, false},
      {false, false, LogLevel::kError, true},
      {false, false, LogLevel::kDPanic, true},
      {true, false, LogLevel::kWarn, true},
      {true, false, LogLevel::kInfo, false},
      {false, true, LogLevel::kError, false},
  };
  for (const Case& c : cases) {
    LoggerConfig config = BaseConfig();
    config.development = c.development;
    config.disable_stacktrace = c.disabled;
    Captured out(config);
    // Goes through StackProbe because its name is exported. Called straight from the test body,
    // the innermost frame would be a file-local function with no name to match.
    StackProbe(out.logger, c.level);
    ASSERT_EQ(out.lines->size(), 1u);
    const std::string stack = Parse(out.lines->front()).Value("stacktrace");
    if (c.present) {
      // The stack starts at the caller, without the logger's own frames.
      EXPECT_THAT(stack,
                  StartsWith("cryptoengine::observability::StackProbe("));
      EXPECT_THAT(stack, HasSubstr("StackProbe"));
      // A wrong number of skipped frames would let the logger's own writing function appear in the
      // trace.
      EXPECT_THAT(stack, Not(HasSubstr("SugaredLogger::Write")));
    } else {
      EXPECT_EQ(stack, "<absent>");
    }
  }
}

TEST(LoggerTest, DisableCallerLeavesCallerOut) {
  LoggerConfig config = BaseConfig();
  config.disable_caller = true;
  Captured out(config);
  out.logger.Info("x");
  ASSERT_EQ(out.lines->size(), 1u);
  EXPECT_EQ(Parse(out.lines->front()).Value("caller"), "<absent>");
}

TEST(LoggerTest, MessageForms) {
  Captured out(BaseConfig());
  const CallContext ctx;
  const Error err("disk full");
  // Each call below shares its source line with its push_back, so __LINE__ is the line the record
  // must report. Wrapping such a line would move push_back away from the call and break the caller
  // check.
  std::vector<int> lines;
  // clang-format off
  out.logger.Info("a", 1, 2, "b", 3.5, true, err); lines.push_back(__LINE__);
  // Infoln puts a space between all operands. Info above puts one only between neighbours that are
  // both not strings: "a" and 1 join as "a1", 1 and 2 become "1 2", and true and the error are
  // separated too.
  out.logger.Infoln("a", 1, 2, "b", 3.5, true); lines.push_back(__LINE__);
  out.logger.Infof("{}-{:03}", "x", 7); lines.push_back(__LINE__);
  // A format string without arguments is still a valid call and comes out unchanged.
  out.logger.InfofCtx(ctx, "no args"); lines.push_back(__LINE__);
  out.logger.InfolnCtx(ctx, std::string("s"), std::string_view("v")); lines.push_back(__LINE__);
  out.logger.Infow(std::string("owned")); lines.push_back(__LINE__);
  // clang-format on
  const std::vector<std::string> messages = {"a1 2b3.5 true disk full",
                                             "a 1 2 b 3.5 true",
                                             "x-007",
                                             "no args",
                                             "s v",
                                             "owned"};
  // Checked before the loop, which indexes both the records and the recorded line numbers by
  // message position.
  ASSERT_EQ(out.lines->size(), messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    const ParsedRecord r = Parse((*out.lines)[i]);
    EXPECT_EQ(r.Value("msg"), messages[i]);
    EXPECT_EQ(r.Value("caller"),
              "observability/logger_test.cc:" + std::to_string(lines[i]));
  }
}

TEST(LoggerTest, FieldValues) {
  Captured out(BaseConfig());
  // Each entry is a case where a value could lose its form: the largest uint64_t must not pass
  // through a double, 1.234f must not print the digits of its double value, 1e-7 is written
  // without an exponent, NaN becomes a string since JSON has no number for it, and 1500 ms is
  // given in seconds as 1.5.
  const std::vector<Field> fields = {
      {"text", "say \"hi\"\n"},
      {"signed", -5},
      {"unsigned", uint64_t{18446744073709551615u}},
      {"double", 0.25},
      {"float", 1.234f},
      {"tiny", 1e-7},
      {"nan", NAN},
      {"flag", false},
      {"duration", std::chrono::milliseconds(1500)},
      {"error", Error("boom")},
  };
  out.logger.Infow("values", fields);
  ASSERT_EQ(out.lines->size(), 1u);
  // Compares raw text because Parse would hide quoting and escapes. The closing brace right after
  // the last field shows that nothing follows the call's fields.
  EXPECT_THAT(
      out.lines->front(),
      HasSubstr(R"("text":"say \"hi\"\n","signed":-5,)"
                R"("unsigned":18446744073709551615,"double":0.25,)"
                R"("float":1.234,"tiny":0.0000001,"nan":"NaN","flag":false,)"
                R"("duration":1.5,"error":"boom"})"));
}

TEST(LoggerTest, WithAndNamedDeriveWithoutChangingTheOriginal) {
  Captured out(BaseConfig());
  // Names are joined with a dot and an empty name adds nothing, so the result is "outer.inner"
  // without a doubled dot. Fields added by successive With calls keep their order, a before b.
  const SugaredLogger derived = out.logger.With({{"a", 1}})
                                    .Named("outer")
                                    .Named("")
                                    .Named("inner")
                                    .With({{"b", 2}});
  derived.Info("x");
  out.logger.Info("y");
  ASSERT_EQ(out.lines->size(), 2u);
  const ParsedRecord first = Parse((*out.lines)[0]);
  EXPECT_EQ(first.Value("logger"), "outer.inner");
  EXPECT_THAT(first.keys,
              ElementsAre("level", "timestamp", "logger", "caller", "msg",
                          "node_id", "service", "version", "a", "b"));
  // Logging through the original after the derived logger was used shows that neither the name nor
  // the fields leaked back.
  const ParsedRecord second = Parse((*out.lines)[1]);
  EXPECT_EQ(second.Value("logger"), "<absent>");
  EXPECT_EQ(second.Value("a"), "<absent>");
}

TEST(LoggerTest, ConsoleLayout) {
  LoggerConfig config = BaseConfig();
  config.encoding = "console";
  Captured out(config);
  out.logger.Named("svc").ErrorwCtx(CallContext().WithRequestID("r-9"),
                                    "failed", {{"n", 1}});
  // The second record exists for its stack trace: it needs an exported function as caller to have
  // a name to look for.
  StackProbe(out.logger, LogLevel::kError);
  ASSERT_EQ(out.lines->size(), 2u);
  const std::string& text = out.lines->front();
  const std::string first_line = text.substr(0, text.find('\n'));
  std::vector<std::string> columns;
  // Splits the first line at tabs. For the last column `tab` is npos, so the length passed to
  // substr is far too large and is cut at the end of the string; the column is kept before the
  // loop stops.
  for (size_t start = 0;;) {
    const size_t tab = first_line.find('\t', start);
    columns.push_back(first_line.substr(start, tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  // Guards the fixed indexes below; a missing or extra column stops the test here.
  ASSERT_EQ(columns.size(), 6u) << first_line;
  EXPECT_THAT(columns[0], StartsWith("20"));
  EXPECT_EQ(columns[1], "error");
  EXPECT_EQ(columns[2], "svc");
  EXPECT_THAT(columns[3], StartsWith("observability/logger_test.cc:"));
  EXPECT_EQ(columns[4], "failed");
  // The service fields, context fields and call fields share one JSON object in the last column.
  EXPECT_EQ(columns[5], R"({"node_id":"node-1","service":"crypto-engine",)"
                        R"("version":"1.2.3","x_request_id":"r-9","n":1})");
  // The stack trace follows on its own lines.
  EXPECT_THAT(text.substr(first_line.size()), StartsWith("\n"));
  EXPECT_TRUE(text.ends_with("\n"));
  const std::string& probe = (*out.lines)[1];
  EXPECT_THAT(probe.substr(probe.find('\n')), HasSubstr("StackProbe"));
}

TEST(LoggerTest, TimestampInLocalZone) {
  using namespace std::chrono;
  const char* saved = std::getenv("TZ");
  // Copied at once, because the setenv calls below may invalidate the pointer that getenv
  // returned.
  const std::string saved_tz = saved ? saved : "";
  // Trailing zeros of the fraction are dropped, and a zero fraction loses its point too. POSIX
  // zone strings count hours west of UTC, so "<+03>-3" is three hours ahead: 05:20 becomes 08:20.
  // "<-0530>5:30" is behind by 5:30, which moves 05:20 to 23:50 on the day before.
  struct Case {
    const char* tz;
    nanoseconds fraction;
    std::string text;
  } cases[] = {
      {"UTC0", nanoseconds(123456789), "2026-12-16T05:20:00.123456789Z"},
      {"UTC0", nanoseconds(120000000), "2026-12-16T05:20:00.12Z"},
      {"UTC0", nanoseconds(0), "2026-12-16T05:20:00Z"},
      {"<+03>-3", nanoseconds(5000), "2026-12-16T08:20:00.000005+03:00"},
      {"<-0530>5:30", nanoseconds(0), "2026-12-15T23:50:00-05:30"},
  };
  for (const Case& c : cases) {
    setenv("TZ", c.tz, 1);
    // Makes the C library take up the new TZ; a conversion through localtime_r is not required to
    // read it again.
    tzset();
    // The cases share one second, so the last two pass only if a conversion made under UTC0 is not
    // reused after the zone changes.
    const system_clock::time_point t =
        sys_days(year(2026) / 12 / 16) + hours(5) + minutes(20) + c.fraction;
    std::string out;
    AppendTimestamp(out, time_point_cast<system_clock::duration>(t));
    EXPECT_EQ(out, c.text) << c.tz;
  }
  // An unset TZ means the system's zone and an empty one does not, so a variable that was absent
  // must be removed rather than set to "". The loop uses EXPECT, not ASSERT, so that a mismatch
  // still gets here.
  if (saved) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// A thread keeps the last second it converted: a different second, or the
// same one again after another, is converted anew.
TEST(LoggerTest, LocalTimeOfFollowsTheSecond) {
  const char* saved = std::getenv("TZ");
  const std::string saved_tz = saved ? saved : "";
  setenv("TZ", "UTC0", 1);
  tzset();
  // The last second of a year: adding one changes each part of the date and time, so a stale part
  // would show.
  const std::time_t t = 1798761599;  // 2026-12-31T23:59:59Z
  const std::pair<std::time_t, std::string> cases[] = {
      {t, "2026-12-31T23:59:59"},
      {t + 1, "2027-01-01T00:00:00"},
      {t, "2026-12-31T23:59:59"},
  };
  for (const auto& [second, text] : cases) {
    const LocalSeconds local = LocalTimeOf(second);
    EXPECT_EQ(local.date_time, text);
    EXPECT_EQ(local.zone, "Z");
  }
  if (saved) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// Many threads writing long records to standard error at once: every record
// arrives as one whole line.
TEST(LoggerTest, ConcurrentWritersProduceWholeLines) {
  // mkstemp writes the chosen name over the X's, so this must be a writable array and not a string
  // literal.
  char path[] = "/tmp/logger_test_XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  // Text already buffered for stderr has to leave before the descriptor is switched, or it could
  // land in the file and be counted as a record.
  std::fflush(stderr);
  const int saved_stderr = dup(STDERR_FILENO);
  ASSERT_EQ(dup2(file, STDERR_FILENO), STDERR_FILENO);

  Result<SugaredLogger> logger = NewLogger(BaseConfig());
  ASSERT_TRUE(logger.has_value());
  constexpr int kThreads = 8;
  constexpr int kRecords = 100;
  const std::string payload(20000, 'p');  // far beyond an atomic pipe write
  {
    // The jthreads join when this vector is destroyed at the end of the block. All writers are
    // therefore done before Sync, and before standard error is switched back.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // `t` is captured by value because the loop goes on changing it. The rest is captured by
      // reference and outlives the threads.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRecords; ++i) {
          logger->Infow("record", {{"thread", t}, {"payload", payload}});
        }
      });
    }
  }
  EXPECT_TRUE(logger->Sync().has_value());
  // Standard error is restored before the file is read, so that failure messages from the checks
  // below do not go into it.
  dup2(saved_stderr, STDERR_FILENO);
  close(saved_stderr);
  close(file);

  std::ifstream in(path);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    // getline removes the line feed that Parse insists on, so it is put back. Two records mixed
    // together would fail to parse, change a payload or upset the count of 8 * 100 = 800.
    EXPECT_EQ(Parse(line + "\n").Value("payload"), payload);
  }
  EXPECT_EQ(count, kThreads * kRecords);
  std::remove(path);
}

TEST(LoggerTest, NopLoggerWritesNothing) {
  const SugaredLogger nop = NewNopLogger();
  nop.Error("dropped");
  nop.Infow("dropped", {{"k", 1}});
  nop.DPanic("dropped");  // not development: returns
  // Reports the highest level rather than a special "off" value.
  EXPECT_EQ(nop.Level(), LogLevel::kFatal);
  EXPECT_TRUE(nop.Sync().has_value());
}

TEST(LoggerDeathTest, TerminalLevels) {
  // In this style the child runs the test binary anew up to the death statement instead of
  // continuing from a bare fork, which matters once threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  LoggerConfig config = BaseConfig();
  const SugaredLogger production = *NewLogger(config);
  EXPECT_EXIT(production.Fatalf("stopping {}", 1), ::testing::ExitedWithCode(1),
              R"("msg":"stopping 1")");
  // EXPECT_DEATH accepts a signal or any nonzero exit code, while EXPECT_EXIT pins the exact code.
  // Both match the pattern against the child's standard error, so the record must be out before
  // the process ends.
  EXPECT_DEATH(production.Panic("broken"), R"("msg":"broken")");
  // DPanic only stops a development build. The child then ends without the
  // at-exit work (as Fatal does), which in a leak-checking build would
  // replace its exit status.
  EXPECT_EXIT(
      {
        production.DPanic("odd");
        std::_Exit(7);
      },
      ::testing::ExitedWithCode(7), R"("level":"dpanic")");
  // Affects only loggers made from here on, which is why the next check builds a new one instead
  // of using `production`.
  config.development = true;
  EXPECT_DEATH(NewLogger(config)->DPanic("odd"), R"("level":"dpanic")");
  // Panic and Fatal stop the process even when their records are filtered.
  config.level = "fatal";
  EXPECT_DEATH(NewLogger(config)->Panic("quiet"), "");
  EXPECT_EXIT(NewNopLogger().Fatal("quiet"), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace cryptoengine::observability
