#include "config/key_warnings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "config/decode.h"
#include "config/formats.h"
#include "config/key_tree.h"

namespace cryptoengine::config {

// Found by GoogleTest to print a warning in a failure.
void PrintTo(const ConfigWarning& w, std::ostream* os) {
  *os << "{" << w.message << "; key " << w.key << "; variable " << w.variable
      << "; nearest " << w.nearest << "}";
}

namespace {

using ::testing::ElementsAre;

constexpr char kUnknown[] = "unknown configuration key, ignored";
constexpr char kRepeated[] =
    "configuration key given more than once, the last value is used";
constexpr char kAbsent[] =
    "environment variable ignored: its key is absent from the configuration "
    "file";
constexpr char kNoKey[] =
    "environment variable ignored: it names no configuration key";

std::vector<ConfigWarning> Check(Result<Node> file,
                                 std::vector<std::string> env = {}) {
  EXPECT_TRUE(file.has_value()) << file.error().message();
  return CheckKeys(file.value_or(Node::Map()), KnownKeys(), env);
}

TEST(KeyWarningsTest, FileKeys) {
  const struct {
    std::string yaml;
    std::vector<ConfigWarning> warnings;
  } cases[] = {
      // Every key known, in any letter case; lists under a known key.
      {"LISTEN: {grpc: {port: 1}}\n"
       "Application: {Scrambler: {PreviousSecretKeys: [a, b]}}\n",
       {}},
      // A misspelling names the key it is close to.
      {"Listen: {grpc: {Prot: 7000}}\n",
       {{.message = kUnknown,
         .key = "listen.grpc.prot",
         .nearest = "Listen.grpc.Port"}}},
      // An unknown section is reported once, not key by key below it.
      {"Lisen: {grpc: {Port: 1, Host: x}}\n",
       {{.message = kUnknown, .key = "lisen", .nearest = "Listen"}}},
      {"Listen: {grpc: {Colour: red}}\n",
       {{.message = kUnknown, .key = "listen.grpc.colour"}}},
      // Two spellings of one key, and a dotted key beside its section.
      {"Listen: {grpc: {Port: 1, port: 2}}\n",
       {{.message = kRepeated, .key = "listen.grpc.port"}}},
      {"Listen.grpc.Port: 1\nListen: {monitoring: {Port: 2}}\n",
       {{.message = kRepeated, .key = "listen"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Check(ParseYaml(c.yaml)), c.warnings) << c.yaml;
  }
}

TEST(KeyWarningsTest, EveryFormatReportsRepeatedKeys) {
  const ConfigWarning repeated{.message = kRepeated, .key = "listen.grpc.port"};
  EXPECT_THAT(Check(ParseDotenv("Listen.grpc.Port=1\nlisten.grpc.port=2\n")),
              ElementsAre(repeated));
  EXPECT_THAT(
      Check(ParseJson(R"({"Listen": {"grpc": {"Port": 1, "Port": 2}}})")),
      ElementsAre(repeated));
  EXPECT_THAT(Check(ParseToml("[Listen.grpc]\nPort = 1\nport = 2\n")),
              ElementsAre(repeated));
}

// A .env file takes the keys' dotted paths; one written with variable names
// learns the key each name stands for.
TEST(KeyWarningsTest, DotenvWithVariableNamesNamesTheDottedKeys) {
  EXPECT_THAT(
      Check(ParseDotenv("LOGGING_ENCODING=json\nLISTEN_GRPC_PORT=7000\n")),
      ElementsAre(ConfigWarning{.message = kUnknown,
                                .key = "listen_grpc_port",
                                .nearest = "Listen.grpc.Port"},
                  ConfigWarning{.message = kUnknown,
                                .key = "logging_encoding",
                                .nearest = "Logging.encoding"}));
}

TEST(KeyWarningsTest, EnvironmentVariables) {
  const std::string file = "Listen: {grpc: {Port: 1}}\n";
  const struct {
    std::string variable;
    std::vector<ConfigWarning> warnings;
  } cases[] = {
      {"LISTEN_GRPC_PORT", {}},  // overrides a key of the file
      {"PATH", {}},
      {"HOME", {}},
      {"APPLICATION_SCRAMBLER_PREVIOUSSECRETKEYS",
       {{.message = kAbsent,
         .key = "Application.Scrambler.PreviousSecretKeys",
         .variable = "APPLICATION_SCRAMBLER_PREVIOUSSECRETKEYS"}}},
      {"LISTEN_GRPC_PROT",
       {{.message = kNoKey,
         .variable = "LISTEN_GRPC_PROT",
         .nearest = "LISTEN_GRPC_PORT"}}},
      // The variable a shell can export, for a key with "-" in its name.
      {"SERVICES_GRPC_DLP_ADAPTER_HOSTS",
       {{.message = kNoKey,
         .variable = "SERVICES_GRPC_DLP_ADAPTER_HOSTS",
         .nearest = "SERVICES_GRPC_DLP-ADAPTER_HOSTS"}}},
      {"MODE", {{.message = kAbsent, .key = "Mode", .variable = "MODE"}}},
      {"LISTEN_SOMETHING_ELSE",
       {{.message = kNoKey, .variable = "LISTEN_SOMETHING_ELSE"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Check(ParseYaml(file), {c.variable}), c.warnings) << c.variable;
  }
}

// A file of many unknown keys gives a bounded list: the first ones, then
// how many more there were.
TEST(KeyWarningsTest, ManyWarningsAreCounted) {
  std::string yaml;
  for (size_t i = 0; i < kMaxConfigWarnings + 50; ++i) {
    yaml += "key" + std::to_string(i) + ": 1\n";
  }
  const std::vector<ConfigWarning> warnings = Check(ParseYaml(yaml));
  ASSERT_EQ(warnings.size(), kMaxConfigWarnings + 1);
  EXPECT_EQ(
      warnings.back(),
      ConfigWarning{.message = "50 more configuration warnings left out"});
}

TEST(KeyWarningsTest, NoValueIsQuoted) {
  const std::vector<ConfigWarning> warnings =
      Check(ParseYaml("Application: {Scrambler: {SecretKye: s3cr3t, "
                      "SecretKey: a, secretkey: s3cr3t2}}\n"));
  ASSERT_THAT(warnings, ::testing::SizeIs(2));
  for (const ConfigWarning& w : warnings) {
    for (const std::string& text : {w.message, w.key, w.variable, w.nearest}) {
      EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace cryptoengine::config
