/*
 * Checks LoadConfig from the outside: a test writes text to a file in its own temporary directory,
 * loads it with a chosen environment, and compares the resulting record or error message. MustLoad
 * and LoadError carry most of that path, one for inputs that must load and one for inputs that
 * must fail. Overrides usually come from a map wrapped as an Environment, so the variables of the
 * machine running the tests do not leak in. The last tests read configurations from the source
 * tree instead and so tie those files to the loader.
 */
#include "config/loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace cryptoengine::config {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Env = std::map<std::string, std::string>;

// Builds an Environment backed by a map instead of the process. The names are copied out first
// because the map is then moved into the lookup function, which keeps it alive for as long as the
// Environment exists.
Environment LookupIn(Env env) {
  std::vector<std::string> names;
  for (const auto& [name, value] : env) names.push_back(name);
  return {.lookup =
              [env = std::move(env)](const std::string& name) {
                // A variable set to "" comes back as an empty string, not as nullopt, so tests can
                // tell an empty variable from a missing one.
                const auto it = env.find(name);
                return it == env.end() ? std::nullopt
                                       : std::optional<std::string>(it->second);
              },
          .names = std::move(names)};
}

// The default for the helpers below. LoadConfig's own default reads the process environment, where
// a stray LISTEN_GRPC_PORT would change results.
const Environment kNoEnv = LookupIn({});

// Gives each test a directory of its own, removed with its contents afterwards, and the helpers
// that write a file there and load it.
class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart, and the test name keeps
    // tests within one process apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("config_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes `contents` to a file called `name` in the test's directory.
  std::string Write(const std::string& name, const std::string& contents) {
    const std::string path = (dir_ / name).string();
    // Binary mode writes line endings exactly as given. The temporary stream is destroyed at the
    // end of this statement, which flushes and closes the file before the caller loads it.
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }

  // Loads contents that are expected to be valid. The checks are EXPECT because ASSERT needs a
  // void function; after a failure the test goes on with an empty Config. Warnings are dropped
  // here, so tests about them call LoadConfig directly.
  Config MustLoad(const std::string& name, const std::string& contents,
                  const Environment& env = kNoEnv) {
    Result<LoadedConfig> loaded = LoadConfig(Write(name, contents), env);
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(loaded.has_value()) << name << ": " << loaded.error().message();
    return loaded ? loaded->config : Config{};
  }

  // The counterpart of MustLoad: returns the message of a load that must fail, or "" after
  // recording a test failure if it succeeded.
  std::string LoadError(const std::string& name, const std::string& contents,
                        const Environment& env = kNoEnv) {
    Result<LoadedConfig> config = LoadConfig(Write(name, contents), env);
    EXPECT_FALSE(config.has_value()) << name << " loaded";
    return config ? "" : config.error().message();
  }

  std::filesystem::path dir_;
};

TEST_F(LoaderTest, EveryFormatFillsTheSameRecord) {
  // One configuration in each notation. The variants differ on purpose: c.yml quotes its numbers
  // and booleans, gives hosts as comma-separated text and writes 90s for 1m30s, while c.env uses
  // flat lower-case dotted paths. In YAML, a:1 is plain text because no space follows the colon.
  const struct {
    std::string name;
    std::string contents;
  } files[] = {
      {"c.yaml", R"(
Logging:
  level: debug
Listen:
  grpc:
    Port: 7000
    MaxRequestProcessingTime: 1m30s
Services:
  grpc:
    dlp-adapter:
      hosts: [a:1, b:2]
      ssl: {server: {insecureSkipVerify: true}}
Infrastructure: {Tracing: {main: {Port: -4, samplerTraceIDRatioBased: 0.5}}}
)"},
      {"c.yml",
       "logging: {level: debug}\n"
       "listen: {grpc: {port: 7000, maxRequestProcessingTime: 90s}}\n"
       "services: {grpc: {dlp-adapter: {hosts: 'a:1,b:2',"
       " ssl: {server: {insecureSkipVerify: 'true'}}}}}\n"
       "infrastructure: {tracing: {main: {port: '-4',"
       " samplerTraceIDRatioBased: '0.5'}}}\n"},
      {"c.json", R"({
  "Logging": {"level": "debug"},
  "Listen": {"grpc": {"Port": 7000, "MaxRequestProcessingTime": "1m30s"}},
  "Services": {"grpc": {"dlp-adapter": {"hosts": ["a:1", "b:2"],
      "ssl": {"server": {"insecureSkipVerify": true}}}}},
  "Infrastructure": {"Tracing": {"main": {"Port": -4,
      "samplerTraceIDRatioBased": 0.5}}}
})"},
      {"c.toml", R"(
[Logging]
level = "debug"
[Listen.grpc]
Port = 7000
MaxRequestProcessingTime = "1m30s"
[Services.grpc.dlp-adapter]
hosts = ["a:1", "b:2"]
ssl.server.insecureSkipVerify = true
[Infrastructure.Tracing.main]
Port = -4
samplerTraceIDRatioBased = 0.5
)"},
      {"c.env", R"(
# comment line
logging.level=debug
export listen.grpc.port = "7000"
listen.grpc.maxrequestprocessingtime=1m30s # trailing comment
services.grpc.dlp-adapter.hosts='a:1,b:2'
services.grpc.dlp-adapter.ssl.server.insecureskipverify=T
infrastructure.tracing.main.port=-4
infrastructure.tracing.main.samplertraceidratiobased=0.5
)"},
  };
  for (const auto& file : files) {
    // Adds the file name to failures inside the loop, including those reported from MustLoad.
    SCOPED_TRACE(file.name);
    const Config c = MustLoad(file.name, file.contents);
    EXPECT_EQ(c.Logging.Level, "debug");
    EXPECT_EQ(c.Listen.GRPC.Port, 7000u);
    EXPECT_EQ(c.Listen.GRPC.MaxRequestProcessingTime, 90s);
    EXPECT_EQ(c.Services.GRPC.DLPAdapter.Hosts,
              (std::vector<std::string>{"a:1", "b:2"}));
    // The key ssl.server.insecureSkipVerify fills TLS.Server.SkipVerify, so a member's name need
    // not match its key.
    EXPECT_TRUE(c.Services.GRPC.DLPAdapter.TLS.Server.SkipVerify);
    EXPECT_EQ(c.Infrastructure.Tracing.Main.Port, -4);
    // 0.5 has an exact binary form, so comparing doubles for equality is sound here.
    EXPECT_EQ(c.Infrastructure.Tracing.Main.SamplerTraceIDRatioBased, 0.5);
  }
  // The same file under a .dotenv name.
  EXPECT_EQ(MustLoad("c.dotenv", "LISTEN.GRPC.PORT=7\n").Listen.GRPC.Port, 7u);
}

TEST_F(LoaderTest, KeysMatchInAnyCaseAndUnknownKeysAreIgnored) {
  // Unknown keys appear at the top level, as a section and as a leaf beside known keys; MustLoad
  // also proves that none of them makes the load fail.
  const Config c = MustLoad("c.yaml", R"(
LISTEN:
  GRPC:
    maxreceivemessagesize: 16MB
    unknownLeaf: 1
  Monitoring: {PORT: 9090}
  unknownSection: {a: [1, 2]}
lOgGiNg: {ApplicationName: svc, WRITETOFILE: {Path: /tmp/x}}
application: {scrambler: {SECRETKEY: k}, dlp: {isenabled: true}}
somethingElse: 5
)");
  EXPECT_EQ(c.Listen.GRPC.MaxReceiveMessageSize, "16MB");
  EXPECT_EQ(c.Listen.Monitoring.Port, 9090u);
  EXPECT_EQ(c.Logging.ApplicationName, "svc");
  EXPECT_EQ(c.Logging.WriteToFile.Path, "/tmp/x");
  EXPECT_EQ(c.Application.Scrambler.SecretKey, "k");
  EXPECT_TRUE(c.Application.DLP.IsEnabled);
}

TEST_F(LoaderTest, PreviousSecretKeysFromTheFileOrTheEnvironment) {
  struct Case {
    std::string file;
    Env env;
    std::vector<std::string> want;
  };
  // An absent key gives an empty list, and a list in the file keeps its order. In the last case
  // the file's empty list is enough to let the variable in, whose text "b,a" is then split at the
  // comma.
  const Case cases[] = {
      {"Application: {Scrambler: {SecretKey: k}}\n", {}, {}},
      {"Application: {Scrambler: {PreviousSecretKeys: [b, a]}}\n",
       {},
       {"b", "a"}},
      {"Application: {Scrambler: {PreviousSecretKeys: []}}\n",
       {{"APPLICATION_SCRAMBLER_PREVIOUSSECRETKEYS", "b,a"}},
       {"b", "a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(MustLoad("c.yaml", c.file, LookupIn(c.env))
                  .Application.Scrambler.PreviousSecretKeys,
              c.want);
  }
}

TEST_F(LoaderTest, AuthorizationRulesAreSectionsOfTwoLists) {
  // The rules mix sequences with single values, and the first spells METHODS in capitals to show
  // that letter case is also ignored inside list elements.
  const Config c = MustLoad("c.yaml", R"(
Listen:
  grpc:
    tls:
      authorization:
        - callers: ["uri:spiffe://a/b", "cn:x"]
          METHODS: [text, keys]
        - {callers: "dns:c.d", methods: sessions}
        - {methods: [files]}
)");
  const std::vector<GRPCAuthorizationRule>& rules =
      c.Listen.GRPC.TLS.Authorization;
  // ASSERT stops the test here, since indexing a shorter vector below would be undefined
  // behaviour.
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].Callers,
            (std::vector<std::string>{"uri:spiffe://a/b", "cn:x"}));
  EXPECT_EQ(rules[0].Methods, (std::vector<std::string>{"text", "keys"}));
  // A single text without a comma becomes a list of one element.
  EXPECT_EQ(rules[1].Callers, std::vector<std::string>{"dns:c.d"});
  EXPECT_EQ(rules[1].Methods, std::vector<std::string>{"sessions"});
  // A rule without callers is still kept as a rule, with an empty list.
  EXPECT_TRUE(rules[2].Callers.empty());
}

TEST_F(LoaderTest, EnvironmentOverridesOnlyKeysTheFileContains) {
  const std::string with_port =
      "Listen: {grpc: {Port: 7000}}\n"
      "Services: {grpc: {dlp-adapter: {hosts: [x:1]}}}\n"
      "Application: {Scrambler: {SecretKey: placeholder}}\n";
  // Only the dots of a path become underscores, so the hyphen in dlp-adapter stays in the
  // variable's name. The last two variables name keys that with_port lacks, and must have no
  // effect.
  const Env env = {{"LISTEN_GRPC_PORT", "7001"},
                   {"SERVICES_GRPC_DLP-ADAPTER_HOSTS", "a:1,b:2"},
                   {"APPLICATION_SCRAMBLER_SECRETKEY", "from-env"},
                   {"LISTEN_MONITORING_PORT", "9999"},
                   {"MODE", "DEV"}};
  const Config c = MustLoad("c.yaml", with_port, LookupIn(env));
  EXPECT_EQ(c.Listen.GRPC.Port, 7001u);
  EXPECT_EQ(c.Services.GRPC.DLPAdapter.Hosts,
            (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(c.Application.Scrambler.SecretKey, "from-env");
  // Keys absent from the file stay empty whatever the environment says.
  EXPECT_EQ(c.Listen.Monitoring.Port, 0u);
  EXPECT_EQ(c.Mode, "");

  // An empty variable counts as unset.
  EXPECT_EQ(MustLoad("c.yaml", with_port, LookupIn({{"LISTEN_GRPC_PORT", ""}}))
                .Listen.GRPC.Port,
            7000u);
  // The environment value is text and converts like text from the file.
  EXPECT_THAT(
      LoadError("c.yaml", with_port, LookupIn({{"LISTEN_GRPC_PORT", "abc"}})),
      HasSubstr("'Listen.grpc.Port' cannot parse \"abc\""));
}

TEST_F(LoaderTest, ProcessEnvironmentIsTheDefault) {
  // Changes the real process environment. LoadConfig is then called without its second argument,
  // whose default is evaluated at each call and so sees this value. The variable is removed before
  // the first check, so a failing ASSERT cannot leave it behind for later tests.
  ASSERT_EQ(::setenv("LISTEN_PPROF_HOST", "from-process-env", 1), 0);
  Result<LoadedConfig> c =
      LoadConfig(Write("c.yaml", "Listen: {pprof: {Host: file}}\n"));
  ::unsetenv("LISTEN_PPROF_HOST");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->config.Listen.PPROF.Host, "from-process-env");
}

TEST_F(LoaderTest, HostsFromTextOrSequence) {
  const struct {
    // Pasted unchanged into the YAML text, so the quotes in some cases are YAML quotes and not
    // part of the value.
    std::string value;
    // Text is split at every comma: a trailing comma yields an empty last element, yet wholly
    // empty text yields no elements. In a sequence each element converts to text by itself, so
    // true becomes "1" and null becomes "".
    std::vector<std::string> want;
  } cases[] = {
      {"[a:1, b:2]", {"a:1", "b:2"}},
      {"a:1,b:2", {"a:1", "b:2"}},
      {"'a:1, b:2'", {"a:1", " b:2"}},  // no trimming
      {"'a:1,'", {"a:1", ""}},
      {"''", {}},
      {"[]", {}},
      {"a:1", {"a:1"}},
      {"[7, true, ~]", {"7", "1", ""}},
  };
  for (const auto& c : cases) {
    const Config config = MustLoad("c.yaml",
                                   "services:\n  grpc:\n    dlp-adapter:\n"
                                   "      hosts: " +
                                       c.value + "\n");
    EXPECT_EQ(config.Services.GRPC.DLPAdapter.Hosts, c.want) << c.value;
  }
}

TEST_F(LoaderTest, ScalarsConvertLeniently) {
  // Most values are deliberately of another type than their field: numbers for text, text for
  // numbers and booleans, fractions for integers.
  const Config c = MustLoad("c.yaml", R"(
Mode: 42
Logging:
  development: "T"
  disableCaller: 1
  disableStacktrace: ""
  applicationName: 1.50
  requestIDFieldName: true
Listen:
  grpc:
    Port: "0x1F"
    Host: 8080
    MaxRequestProcessingTime: 30
    MaxConcurrentStreams: 0
  monitoring: {Port: 9090.9}
  pprof: {Port: "", IsEnabled: "false"}
Services: {grpc: {dlp-adapter: {connections: {minOpenConns: "1_000"}}}}
Infrastructure: {Tracing: {main: {samplerTraceIDRatioBased: "0.25", Port: "-5"}}}
Application:
  UserSessions: {LifeTime: 1.9, ExpiredRetentionTime: "0"}
)");
  EXPECT_EQ(c.Mode, "42");
  EXPECT_TRUE(c.Logging.Development);
  EXPECT_TRUE(c.Logging.DisableCaller);
  // Empty text counts as false for a boolean and as 0 for the pprof port below, but it is an error
  // for a duration.
  EXPECT_FALSE(c.Logging.DisableStacktrace);
  // The unquoted 1.50 is read as a number and written back in short form, so the trailing zero is
  // lost.
  EXPECT_EQ(c.Logging.ApplicationName, "1.5");
  EXPECT_EQ(c.Logging.RequestIDFieldName, "1");
  // 0x1F is 16 + 15 = 31.
  EXPECT_EQ(c.Listen.GRPC.Port, 31u);
  EXPECT_EQ(c.Listen.GRPC.Host, "8080");
  EXPECT_EQ(c.Listen.GRPC.MaxRequestProcessingTime, 30ns);  // bare integer
  EXPECT_EQ(c.Listen.GRPC.MaxConcurrentStreams, 0u);  // 0 is kept as given
  // Fractions are cut off, not rounded: 9090.9 gives 9090, and the LifeTime of 1.9 below gives
  // 1ns.
  EXPECT_EQ(c.Listen.Monitoring.Port, 9090u);
  EXPECT_EQ(c.Listen.PPROF.Port, 0u);
  EXPECT_FALSE(c.Listen.PPROF.IsEnabled);
  EXPECT_EQ(c.Services.GRPC.DLPAdapter.Connections.MinOpenConns, 1000);
  EXPECT_EQ(c.Infrastructure.Tracing.Main.SamplerTraceIDRatioBased, 0.25);
  EXPECT_EQ(c.Infrastructure.Tracing.Main.Port, -5);
  EXPECT_EQ(c.Application.UserSessions.LifeTime, 1ns);
  // The text "0" is a valid duration without a unit, whereas the text "30" is refused for lacking
  // one.
  EXPECT_EQ(c.Application.UserSessions.ExpiredRetentionTime, 0ns);
}

TEST_F(LoaderTest, NullsAndAbsentKeysLeaveFieldsEmpty) {
  // A null works for a whole section as well as for a single value; both leave the defaults in
  // place.
  const Config c = MustLoad("c.yaml", "Listen: ~\nLogging: {level: ~}\n");
  EXPECT_EQ(c.Listen.GRPC.Port, 0u);
  EXPECT_EQ(c.Logging.Level, "");
  EXPECT_TRUE(c.Services.GRPC.DLPAdapter.Hosts.empty());
  // A file with no content is a valid configuration, not a syntax error.
  const Config empty = MustLoad("e.yaml", "");
  EXPECT_EQ(empty.Listen.GRPC.MaxReceiveMessageSize, "");
}

TEST_F(LoaderTest, ServiceNodeIDIsFreshUnlessGiven) {
  // Both loads use the same name and contents, so only the generated identifier can differ between
  // them.
  const Config a = MustLoad("a.yaml", "Mode: x\n");
  const Config b = MustLoad("a.yaml", "Mode: x\n");
  // The text form of a UUID has 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(a.ServiceNodeID.size(), 36u);
  EXPECT_NE(a.ServiceNodeID, b.ServiceNodeID);
  EXPECT_EQ(MustLoad("b.yaml", "serviceNodeId: node-7\n").ServiceNodeID,
            "node-7");
}

TEST_F(LoaderTest, FileLevelFailures) {
  // The path is never written, so this is the only case here that fails on opening the file.
  EXPECT_EQ(
      LoadConfig((dir_ / "missing.yaml").string(), kNoEnv).error().message(),
      "failed to load config: open " + (dir_ / "missing.yaml").string() +
          ": no such file or directory");
  EXPECT_EQ(LoadError("c.ini", "a=1"),
            "failed to load config: Unsupported Config Type \"ini\"");
  // Unlike keys, the extension is compared with regard to letter case.
  EXPECT_EQ(LoadError("c.YAML", "a: 1"),
            "failed to load config: Unsupported Config Type \"YAML\"");
  EXPECT_EQ(LoadError("noext", "a: 1"),
            "failed to load config: Unsupported Config Type \"\"");

  // Two of these are well-formed, the YAML list and the JSON array, and fail because the top level
  // must be a section. The others break the syntax of their format.
  const struct {
    std::string name;
    std::string contents;
  } broken[] = {
      {"s.yaml", "a: [1, 2\nb: c\n"},
      {"s.yaml", "- just\n- a list\n"},
      {"s.json", "{\"a\": 1,}"},
      {"s.json", "[1]"},
      {"s.toml", "a = \n"},
      {"s.env", "no equals sign\n"},
      {"s.env", "KEY=\"unterminated\n"},
  };
  for (const auto& file : broken) {
    const std::string error = LoadError(file.name, file.contents);
    EXPECT_THAT(error,
                StartsWith("failed to load config: While parsing config: "))
        << file.contents;
    // Messages must stay on one line even when the parser is given several lines.
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

TEST_F(LoaderTest, ConversionFailuresNameEveryKeyOnOneLine) {
  const struct {
    std::string contents;
    // The text after the fixed prefix, compared in full. All failures of a file are collected, not
    // just the first: the case with three reports Logging.level before Listen although the file
    // has them the other way round. List elements count from 0. 4294967296 is 2^32, one more than
    // 32 bits hold. In the last case the line break in Mode is accepted, while the one in Port is
    // printed as a backslash and n.
    std::string want;
  } cases[] = {
      {"Listen: {grpc: {Port: abc}}",
       "1 error(s) decoding: * 'Listen.grpc.Port' cannot parse \"abc\" as "
       "unsigned integer"},
      {"Listen: {grpc: {MaxRequestProcessingTime: \"30\"}}",
       "1 error(s) decoding: * 'Listen.grpc.MaxRequestProcessingTime' time: "
       "missing unit in duration \"30\""},
      {"Listen: {grpc: {MaxRequestProcessingTime: ''}}",
       "1 error(s) decoding: * 'Listen.grpc.MaxRequestProcessingTime' time: "
       "invalid duration \"\""},
      {"Listen: {grpc: {Port: -1}}",
       "1 error(s) decoding: * 'Listen.grpc.Port' -1 is out of range for "
       "unsigned integer"},
      {"Listen: {grpc: {MaxConcurrentStreams: 4294967296}}",
       "1 error(s) decoding: * 'Listen.grpc.MaxConcurrentStreams' 4294967296 "
       "is out of range for unsigned 32-bit integer"},
      {"Application: {DLP: {IsEnabled: yes}}",
       "1 error(s) decoding: * 'Application.DLP.IsEnabled' cannot parse "
       "\"yes\" as boolean"},
      {"Mode: [a]\nListen: x\nLogging: {level: {a: 1}}",
       "3 error(s) decoding: * 'Mode' expected text, got a list; * "
       "'Logging.level'"
       " expected text, got a section; * 'Listen' expected a section, got "
       "\"x\""},
      {"Services: {grpc: {dlp-adapter: {hosts: [a, [b]]}}}",
       "1 error(s) decoding: * 'Services.grpc.dlp-adapter.hosts' element 1: "
       "expected text, got a list"},
      {"Listen: {grpc: {tls: {authorization: x}}}",
       "1 error(s) decoding: * 'Listen.grpc.tls.authorization' expected a "
       "list of rules, got \"x\""},
      {"Listen: {grpc: {tls: {authorization: [{methods: [keys]}, a]}}}",
       "1 error(s) decoding: * 'Listen.grpc.tls.authorization' element 1: "
       "expected a section, got \"a\""},
      {"Listen: {grpc: {tls: {authorization: [{callers: {a: b}}]}}}",
       "1 error(s) decoding: * 'Listen.grpc.tls.authorization' element 0 "
       "callers: expected a list, got a section"},
      {"Mode: \"line\\nbreak\"\nListen: {grpc: {Port: \"a\\nb\"}}",
       "1 error(s) decoding: * 'Listen.grpc.Port' cannot parse \"a\\nb\" as "
       "unsigned integer"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoadError("c.yaml", c.contents),
              "unable to unmarshall the config " + c.want)
        << c.contents;
  }
}

// Operator input must never crash or hang the process.
TEST_F(LoaderTest, HostileFilesFailCleanly) {
  // Neither this nor deep_json is ever closed. nested.json and deep_toml below are complete, so
  // their depth is the only reason to refuse them.
  const std::string deep_yaml = std::string(100000, '[');
  const std::string deep_json = "{\"a\":" + std::string(100000, '[');
  // Long dotted keys nest as deeply as they have parts.
  std::string deep_key = "a";
  // Yields a key of 100001 parts, all on one line.
  for (int i = 0; i < 100000; ++i) deep_key += ".a";
  // Contains no dots, so the TOML reader's count of dots per line lets it pass and the limit on
  // nested values has to stop it.
  const std::string deep_toml =
      "a = " + std::string(300, '[') + std::string(300, ']') + "\n";
  // Each level from b to k lists the previous one ten times. With 10 scalars in a, 100 in b and so
  // on, k would expand to 10^11 scalars from a file of a few hundred bytes, so the reader must
  // give up before copying the aliases out.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char level = 'b'; level <= 'k'; ++level) {
    const std::string prev(1, static_cast<char>(level - 1));
    bomb += std::string(1, level) + ": &" + level + " [*" + prev + ", *" +
            prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev +
            ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + "]\n";
  }
  const struct {
    std::string name;
    std::string contents;
  } files[] = {
      {"deep.yaml", "a: " + deep_yaml},
      {"cycle.yaml", "a: &a [*a]\n"},
      {"bomb.yaml", bomb},
      {"deep.json", deep_json},
      {"nested.json",
       "{\"a\":" + std::string(200, '[') + std::string(200, ']') + "}"},
      {"key.json", "{\"" + deep_key + "\": 1}"},
      {"key.env", deep_key + "=1\n"},
      {"key.toml", "[" + deep_key + "]\n"},
      {"value.toml", "t = {" + deep_key + " = 1}\n"},
      {"deep.toml", deep_toml},
  };
  for (const auto& file : files) {
    // Only the prefix is compared, because the rest of the message depends on which limit or
    // parser objects first.
    EXPECT_THAT(LoadError(file.name, file.contents),
                StartsWith("failed to load config: While parsing config: "))
        << file.name;
  }
}

TEST_F(LoaderTest, ExampleConfigurationLoads) {
  // Reads the file from the source tree, so editing the values checked below in the example means
  // editing this test too.
  const std::string path =
      std::string(CRYPTO_ENGINE_SOURCE_DIR) + "/configs/config.example.yaml";
  const Result<LoadedConfig> loaded = LoadConfig(path, kNoEnv);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  const Config& c = loaded->config;
  EXPECT_EQ(c.Logging.Encoding, "json");
  EXPECT_FALSE(c.Listen.GRPC.MaxReceiveMessageSize.empty());
  EXPECT_EQ(c.Listen.GRPC.MaxConcurrentFileStreams, 64u);
  EXPECT_FALSE(c.Application.Scrambler.SecretKey.empty());
}

// The configurations shipped with the service name only known keys, each
// once, and carry the key that rotation sets from the environment.
TEST_F(LoaderTest, ShippedConfigurationsHaveNoWarnings) {
  for (const std::string file :
       {"configs/config.example.yaml", "configs/config.dev.yaml",
        "deploy/config.yaml"}) {
    // Variables apply only to keys the file contains. If one of these files lost
    // PreviousSecretKeys, the variable would be ignored and the last check would fail.
    const Result<LoadedConfig> c = LoadConfig(
        std::string(CRYPTO_ENGINE_SOURCE_DIR) + "/" + file,
        LookupIn({{"APPLICATION_SCRAMBLER_PREVIOUSSECRETKEYS", "old2,old1"}}));
    ASSERT_TRUE(c.has_value()) << file << ": " << c.error().message();
    EXPECT_THAT(c->warnings, ::testing::IsEmpty()) << file;
    EXPECT_THAT(c->config.Application.Scrambler.PreviousSecretKeys,
                ::testing::ElementsAre("old2", "old1"))
        << file;
  }
}

}  // namespace
}  // namespace cryptoengine::config
