#include "observability/export_warnings.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace cryptoengine::observability {
namespace {

using std::chrono::seconds;

// A failing collector seen through the handler on a clock the test moves:
// the first failure is logged at once, the next ones only a minute after the
// last line, with what was left out; the rest when the handler goes.
TEST(ExportWarningsTest, OneLinePerIntervalWithWhatItLeftOut) {
  auto lines = std::make_shared<std::vector<std::string>>();
  LoggerConfig config;
  config.encoding = "json";
  auto logger = NewLoggerWithOutput(
      config, [lines](std::string_view line) { lines->emplace_back(line); });
  ASSERT_TRUE(logger.has_value());
  auto now = std::chrono::steady_clock::time_point();
  {
    ExportErrorHandler handler =
        NewExportWarnings(*logger, seconds(60), [&] { return now; });
    struct Step {
      int at_seconds;
      size_t lost;
      size_t lines_after;
    };
    const Step steps[] = {
        {0, 512, 1},   // first failure: logged at once
        {5, 512, 1},   // within the minute: counted
        {30, 100, 1},  //
        {60, 7, 2},    // a minute after the first line
        {61, 3, 2},    //
        {200, 1, 3},   //
        {201, 4, 3},   // left for the last line
        {202, 5, 3},   //
    };
    for (const Step& s : steps) {
      now = std::chrono::steady_clock::time_point(seconds(s.at_seconds));
      handler(Error("exporting spans: gRPC status 14: at " +
                    std::to_string(s.at_seconds)),
              s.lost);
      EXPECT_EQ(lines->size(), s.lines_after) << s.at_seconds;
    }
  }
  ASSERT_EQ(lines->size(), 4u);
  const std::string want[] = {
      R"("error":"exporting spans: gRPC status 14: at 0","failures":1,"spans":512)",
      R"("error":"exporting spans: gRPC status 14: at 60","failures":3,"spans":619)",
      R"("error":"exporting spans: gRPC status 14: at 200","failures":2,"spans":4)",
      R"("error":"exporting spans: gRPC status 14: at 202","failures":2,"spans":9)",
  };
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_NE((*lines)[i].find(R"("msg":"exporting spans")"), std::string::npos)
        << (*lines)[i];
    EXPECT_NE((*lines)[i].find(want[i]), std::string::npos) << (*lines)[i];
  }
}

}  // namespace
}  // namespace cryptoengine::observability
