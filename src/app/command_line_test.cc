/*
 * Runs the parser on in-memory argument lists and checks the three kinds of outcome: a path, an
 * empty path, and an early stop with status and message. The cases are tables, and the first
 * argument is printed on most failures to identify the row.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace cryptoengine::app {
namespace {

CommandLine Parse(std::vector<std::string_view> args) {
  return ParseCommandLine("crypto-engine", args);
}

TEST(ParseCommandLineTest, AcceptsEverySpellingOfConfig) {
  const std::vector<std::vector<std::string_view>> spellings = {
      {"-config", "a.yaml"},
      {"--config", "a.yaml"},
      {"-config=a.yaml"},
      {"--config=a.yaml"},
      {"-config=x", "-config", "a.yaml"},         // the last one counts
      {"-config", "a.yaml", "rest", "-unknown"},  // stops at "rest"
  };
  // Each row must end with the same path, so rows that set another value first or carry trailing
  // arguments also prove the precedence and stopping rules.
  for (const auto& args : spellings) {
    CommandLine cl = Parse(args);
    EXPECT_FALSE(cl.exit_status.has_value()) << args[0];
    EXPECT_EQ(cl.config_path, "a.yaml") << args[0];
  }
}

// An explicit empty value and an absent option give the same result, so callers cannot tell them
// apart by the path.
TEST(ParseCommandLineTest, MissingOrEmptyConfigLeavesPathEmpty) {
  EXPECT_EQ(Parse({}).config_path, "");
  EXPECT_EQ(Parse({"-config", ""}).config_path, "");
  EXPECT_EQ(Parse({"-config="}).config_path, "");
  // After "--" the option is plain text: no path is set and no error is raised.
  EXPECT_FALSE(Parse({"--", "-config", "x"}).exit_status.has_value());
  EXPECT_EQ(Parse({"--", "-config", "x"}).config_path, "");
}

TEST(ParseCommandLineTest, StopsWithStatusAndMessage) {
  struct Case {
    std::vector<std::string_view> args;
    int status;
    std::string_view first_line;
  };
  const Case cases[] = {
      {{"-h"}, 0, "Usage of crypto-engine:"},
      {{"-help"}, 0, "Usage of crypto-engine:"},
      {{"--help"}, 0, "Usage of crypto-engine:"},
      {{"-port", "1"}, 2, "flag provided but not defined: -port"},
      {{"--verbose=1"}, 2, "flag provided but not defined: -verbose"},
      {{"-config"}, 2, "flag needs an argument: -config"},
      {{"---config"}, 2, "bad flag syntax: ---config"},
  };
  for (const auto& c : cases) {
    CommandLine cl = Parse(c.args);
    // ASSERT rather than EXPECT, because the next line dereferences the optional.
    ASSERT_TRUE(cl.exit_status.has_value()) << c.args[0];
    EXPECT_EQ(*cl.exit_status, c.status) << c.args[0];
    // Compares only the text before the first line break; the usage text that follows an error is
    // checked separately below.
    EXPECT_EQ(cl.message.substr(0, cl.message.find('\n')), c.first_line);
    EXPECT_NE(cl.message.find("specify config file to use"), std::string::npos);
  }
}

}  // namespace
}  // namespace cryptoengine::app
