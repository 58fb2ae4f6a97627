// crypto-engine-cli against the built service: every subcommand as an
// operator runs it, over plaintext and mutual TLS, and bad input, which
// must end with one line on standard error and exit status 1 (2 for a bad
// command line).
#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <simdjson.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli_runner.h"
#include "client/sealed_data.h"
#include "client/session_key.h"
#include "client/storage_secret.h"
#include "common/base64.h"
#include "crypto/scrambler.h"
#include "tls/test_certs.h"
#include "process.h"
#include "service_fixture.h"

namespace cryptoengine::testing {
namespace {

namespace fs = std::filesystem;

// The secret the rewrap tests move data to; kTestSecret is the previous one.
constexpr char kNewSecret[] = "bmL6BIrxjKVvpsN1jA6uBVH6b4RlC8Ziz2DshwT7JR==";

// A file that cannot be opened reads as an empty string, so a missing file shows up in the
// caller's comparison.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Gives the permission bits alone, such as 0600; the mask drops the file type. The struct starts
// zeroed, so a missing path gives 0 and matches no expected mode.
int Mode(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// A failure as the command line reports it: exit status `status` and,
// besides progress lines, exactly one line on standard error, which holds
// `text`.
void ExpectOneLineError(const CliResult& r, int status,
                        const std::string& text) {
  EXPECT_EQ(r.status, status) << r.err;
  std::vector<std::string> lines;
  std::istringstream err(r.err);
  for (std::string line; std::getline(err, line);) {
    // Only rewrap's runs are expected to report progress, and how many such lines appear depends
    // on timing, so they stay out of the count.
    if (!line.starts_with("progress: ")) lines.push_back(line);
  }
  // Guards lines[0] below. A fatal assertion returns from this helper only, so the calling test
  // carries on after it.
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_TRUE(lines[0].starts_with("crypto-engine-cli ")) << r.err;
  EXPECT_NE(lines[0].find(text), std::string::npos) << r.err;
}

// The result is dereferenced without a check, so `secret` must be one that NewFromString accepts.
std::unique_ptr<crypto::Scrambler> Storage(const std::string& secret) {
  return std::move(*crypto::Scrambler::NewFromString(secret));
}

TEST(CliTest, EverySubcommandHasHelpAndRefusesUnknownOptions) {
  for (const std::string command : {"keygen", "keyid", "health", "call",
                                    "session new", "session open", "rewrap"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args;
    std::istringstream words(command);
    // Splits on spaces, so "session new" becomes the two arguments a shell would pass.
    for (std::string w; words >> w;) args.push_back(w);
    args.push_back("--help");
    CliResult help = RunCli(args);
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("usage: crypto-engine-cli " + command))
        << help.out;
    // Takes the place of --help and leaves the command words before it, so the same subcommand
    // sees the bad option.
    args.back() = "--no-such-option";
    ExpectOneLineError(RunCli(args), 2, "unknown option --no-such-option");
  }
  EXPECT_EQ(RunCli({"--help"}).status, 0);
  EXPECT_EQ(RunCli({"frobnicate"}).status, 2);
}

// Generates a secret by printing it and by writing it to a file, then feeds keyid from the
// environment, a file and standard input. Each identifier is compared with the one the client
// library computes for the same secret.
TEST(CliTest, KeygenAndKeyID) {
  TempDir dir;
  CliResult printed = RunCli({"keygen"});
  ASSERT_EQ(printed.status, 0) << printed.err;
  ASSERT_EQ(printed.out.size(), 45u) << printed.out;  // 44 and a line end
  // Drops the line end, so the environment variable below holds the bare secret.
  const std::string secret = printed.out.substr(0, 44);
  const std::string expected_id = *client::StorageKeyID(secret);

  const std::string file = dir.path() + "/secret";
  ASSERT_EQ(RunCli({"keygen", "--out", file}).status, 0);
  EXPECT_EQ(Mode(file), 0600);
  // A second keygen on the same path must fail rather than replace the secret already there, since
  // data sealed under a lost secret could not be opened again.
  ExpectOneLineError(RunCli({"keygen", "--out", file}), 1, "File exists");

  CliResult from_env =
      RunCli({"keyid"}, "", {{"APPLICATION_SCRAMBLER_SECRETKEY", secret}});
  EXPECT_EQ(from_env.status, 0) << from_env.err;
  EXPECT_EQ(from_env.out, expected_id + "\n");
  CliResult from_file = RunCli({"keyid", "--file", file});
  EXPECT_EQ(from_file.status, 0) << from_file.err;
  // The expected value is computed from the first 44 characters only, while the command reads the
  // file as keygen wrote it.
  EXPECT_EQ(from_file.out,
            *client::StorageKeyID(ReadFile(file).substr(0, 44)) + "\n");
  // "-" stands for standard input. The line end added here must not count as part of the secret,
  // or the identifier could not match.
  CliResult from_stdin = RunCli({"keyid", "--file", "-"}, secret + "\n");
  EXPECT_EQ(from_stdin.out, expected_id + "\n");

  // Never from the command line; a wrong secret is one line and status 1.
  ExpectOneLineError(RunCli({"keyid", secret}), 2, "never the command line");
  // The byte position counts from 0: "a" is accepted, and the "+" at 1 is outside the URL-safe
  // alphabet that secrets use.
  ExpectOneLineError(
      RunCli({"keyid"}, "", {{"APPLICATION_SCRAMBLER_SECRETKEY", "a+b/"}}), 1,
      "decoding secret: illegal base64 data at input byte 1");
  ExpectOneLineError(
      RunCli({"keyid"}, "", {{"APPLICATION_SCRAMBLER_SECRETKEY", ""}}), 1,
      "APPLICATION_SCRAMBLER_SECRETKEY is not set");
  ExpectOneLineError(RunCli({"keyid", "--file", dir.path() + "/none"}), 1,
                     "No such file or directory");
}

// A running service on plaintext gRPC.
class CliServiceTest : public ::testing::Test {
 protected:
  // Writes the configuration from options_ and starts the service, so a derived fixture has to
  // change options_ before calling this. If the awaited log line never comes, the fatal failure
  // keeps the test body from running.
  void SetUp() override {
    service_ = std::make_unique<Process>(std::vector<std::string>{
        "-config", dir_.Write("config.yaml", ServiceConfig(options_))});
    ASSERT_TRUE(service_->WaitForStderr("\"server\":\"monitoring\""))
        << service_->Stderr();
  }

  // `args` with the service's address.
  std::vector<std::string> At(std::vector<std::string> args) const {
    // `args` is a copy, so appending the address leaves the caller's list alone. The option goes
    // last, after any subcommand words and operands.
    args.push_back("--addr=127.0.0.1:" + std::to_string(options_.grpc_port));
    return args;
  }

  // The JSON of one member of a call's response.
  static std::string Member(const std::string& json, const char* name) {
    // The member must be a JSON string, as a bytes field is in the protobuf JSON mapping; another
    // type fails the expectation. `value` points into the parser's memory, which ends with this
    // method, hence the copy on return.
    simdjson::dom::parser parser;
    std::string_view value;
    EXPECT_EQ(parser.parse(json)[name].get(value), simdjson::SUCCESS) << json;
    return std::string(value);
  }

  // The "session" object of a saved session file, as JSON.
  static std::string SessionJSON(const std::string& file) {
    // The result is compact JSON text, ready to be placed as it is inside a request or parsed into
    // a Session message.
    simdjson::dom::parser parser;
    return simdjson::minify(parser.parse(ReadFile(file))["session"]);
  }

  // Members are destroyed in reverse order, so service_ goes first and the folder with its
  // configuration outlives it.
  ServiceOptions options_;
  TempDir dir_;
  std::unique_ptr<Process> service_;
};

// Checks health with and without a service to reach, then `call` with its request as an argument
// and from standard input. The failures at the end separate the exit statuses: 2 for a method the
// command cannot call, 1 for a request that does not parse or that the service refuses.
TEST_F(CliServiceTest, HealthAndCall) {
  const std::string monitoring =
      "--monitoring=127.0.0.1:" + std::to_string(options_.monitoring_port);
  CliResult health = RunCli(At({"health", monitoring}));
  EXPECT_EQ(health.status, 0) << health.out << health.err;
  EXPECT_NE(health.out.find("qm_crypto_engine.CryptoEngineService: SERVING"),
            std::string::npos)
      << health.out;
  EXPECT_NE(health.out.find("/api/v1/ready: 200"), std::string::npos)
      << health.out;
  // Both addresses use ports picked as free, so no server is expected to answer, and the timeout
  // bounds the wait.
  CliResult nobody =
      RunCli({"health", "--timeout=2",
              "--addr=127.0.0.1:" + std::to_string(FreePort()),
              "--monitoring=127.0.0.1:" + std::to_string(FreePort())});
  EXPECT_EQ(nobody.status, 1);

  CliResult key = RunCli(At({"call", "GetEncryptionKeyID", "{}"}));
  ASSERT_EQ(key.status, 0) << key.err;
  EXPECT_EQ(Member(key.out, "encryption_key_id"),
            *client::StorageKeyID(kTestSecret));

  // The request from standard input; bytes in base64, as the mapping says.
  CliResult stored =
      RunCli(At({"call", "EncryptTextToPersistent"}),
             R"({"data": ")" + EncodeBase64(R"({"text":"Hello"})") +
                 R"(", "sensitive_data_json_paths": ["text"]})");
  ASSERT_EQ(stored.status, 0) << stored.err;
  // The response's data is base64 of the stored JSON, in which only "text" is sealed. Opening that
  // path with the service's own secret must give back the input exactly.
  const std::string data = *DecodeBase64(Member(stored.out, "data"));
  EXPECT_EQ(*client::OpenPaths(*Storage(kTestSecret), data, {{"text"}}),
            R"({"text":"Hello"})");

  // Both method names are judged before any request is sent, so they count as a bad command line.
  ExpectOneLineError(RunCli(At({"call", "NoSuchMethod", "{}"})), 2,
                     "no method NoSuchMethod");
  ExpectOneLineError(RunCli(At({"call", "ReEncryptFileStreamToSession", "{}"})),
                     2, "unary methods only");
  // The closing brace is left out on purpose, so parsing fails on the client side, before the
  // service is called.
  ExpectOneLineError(
      RunCli(At({"call", "CreateSession", "{\"user_id\": 1"})), 1,
      "reading request as qm_crypto_engine.CreateSessionRequest");
  ExpectOneLineError(
      RunCli(At({"call", "ReEncryptTextToSession", R"({"data": "e30="})"})), 1,
      "session required");
}

// Creates a session, has the service move stored data to it in three forms, and opens each with
// the saved session file: JSON with sealed paths, one wholly sealed value, and a chunked stream.
// The stream is sealed here in the test, with a key derived from that same file.
TEST_F(CliServiceTest, SessionNewAndOpen) {
  const std::string session_file = dir_.path() + "/session.json";
  CliResult created =
      RunCli(At({"session", "new", "--user", "ops", "--out", session_file}));
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(created.out.size(), 37u) << created.out;  // a UUID and a line end
  EXPECT_EQ(Mode(session_file), 0600);
  // The file holds the session's private key; overwriting it would leave data sealed for that
  // session unreadable.
  ExpectOneLineError(RunCli(At({"session", "new", "--out", session_file})), 1,
                     "File exists");

  // Stored data moved to the session by `call`, opened by `session open`.
  const std::string message = R"({"text":"Привет","n":1})";
  auto storage = Storage(kTestSecret);
  auto sealed_text = storage->EncryptAndEncode("Привет");
  // The stored form: "text" holds the sealed value while "n" stays readable, which is why the
  // request names only the path "text".
  const std::string path_form = R"({"text":")" + *sealed_text + R"(","n":1})";
  // --session fills the request's session; --field prints the bytes alone.
  CliResult to_session = RunCli(
      At({"call", "ReEncryptTextToSession", "--session", session_file,
          "--field", "data"}),
      fmt::format(R"({{"data": "{}", "sensitive_data_json_paths": ["text"]}})",
                  EncodeBase64(path_form)));
  ASSERT_EQ(to_session.status, 0) << to_session.err;
  // With --field the output is the decoded payload, so it goes into `session open` below without a
  // base64 step.
  const std::string session_payload = to_session.out;
  ExpectOneLineError(RunCli(At({"call", "GetEncryptionKeyID", "--session",
                                session_file, "{}"})),
                     2, "GetEncryptionKeyID takes no session");
  // No file operand is given, so the payload comes from standard input; --path names the member to
  // open.
  CliResult opened =
      RunCli({"session", "open", "--session", session_file, "--path", "text"},
             session_payload);
  EXPECT_EQ(opened.status, 0) << opened.err;
  EXPECT_EQ(opened.out, message);

  // One sealed value (the whole form): its base64 is the response's data.
  CliResult whole = RunCli(
      At({"call", "ReEncryptTextToSession"}),
      fmt::format(
          R"({{"session": {}, "data": "{}", "decrypt_entire_input": true, "encrypt_entire_output": true}})",
          SessionJSON(session_file), EncodeBase64(*storage->Encrypt(message))));
  ASSERT_EQ(whole.status, 0) << whole.err;
  // The value is saved with a line end, as an editor or a shell would leave it, and must still
  // open.
  const std::string value_file =
      dir_.Write("value.txt", Member(whole.out, "data") + "\n");
  const std::string plain_file = dir_.path() + "/plain.json";
  CliResult value = RunCli({"session", "open", "--session", session_file,
                            "--out", plain_file, value_file});
  EXPECT_EQ(value.status, 0) << value.err;
  EXPECT_EQ(ReadFile(plain_file), message);
  // The file now holds decrypted data, so it must be readable by its owner only.
  EXPECT_EQ(Mode(plain_file), 0600);

  // A "v2" file under the session key, whole and cut short.
  simdjson::dom::parser parser;
  const std::string saved = ReadFile(session_file);
  qm_crypto_engine::Session session;
  const std::string private_key =
      *DecodeBase64(std::string_view(parser.parse(saved)["private_key"]));
  // Rebuilds the client's key pair from the saved private key, so the test seals with the client
  // library and the command has to open the result on its own.
  auto client_key = client::SessionKey::FromPrivateKey(
      {reinterpret_cast<const uint8_t*>(private_key.data()),
       private_key.size()});
  ASSERT_TRUE(client_key.has_value());
  // Open takes the protobuf message, so the saved JSON is mapped back into one first.
  google::protobuf::util::JsonStringToMessage(SessionJSON(session_file),
                                              &session);
  auto session_key = client_key->Open(session);
  ASSERT_TRUE(session_key.has_value());
  std::string file_plain;
  // The counting digits reach 100000 bytes. At 4096 a chunk that is 24 full chunks and 1696 bytes
  // more, so opening has to cross many chunk borders and end on a short chunk.
  for (int i = 0; file_plain.size() < 100000; ++i)
    file_plain += std::to_string(i);
  MemorySource source(file_plain);
  StringSink sink;
  auto sealed_stream =
      (*session_key)
          ->EncryptStreamWithChunkSize(
              source, sink, static_cast<int64_t>(file_plain.size()), 4096);
  ASSERT_TRUE(sealed_stream.has_value());
  const std::string v2 = dir_.Write("file.v2", sink.data());
  // The fingerprint returned by sealing goes to the command, which compares it with that of the
  // stream it opens; the last check of this test shows the mismatch.
  CliResult stream =
      RunCli({"session", "open", "--session", session_file, "--v2",
              "--fingerprint", sealed_stream->Fingerprint, v2});
  EXPECT_EQ(stream.status, 0) << stream.err;
  EXPECT_EQ(stream.out, file_plain);

  // Cutting 100 bytes off the end damages only the tail. The chunks before it still open, so the
  // failure comes after plaintext has already been produced.
  const std::string cut =
      dir_.Write("cut.v2", sink.data().substr(0, sink.data().size() - 100));
  const std::string cut_out = dir_.path() + "/cut.out";
  ExpectOneLineError(RunCli({"session", "open", "--session", session_file,
                             "--v2", "--out", cut_out, cut}),
                     1, "reading chunk: unexpected EOF");
  // Neither the target nor its temporary may remain, or the readable start of a damaged file could
  // pass for the whole.
  EXPECT_FALSE(fs::exists(cut_out));
  EXPECT_FALSE(fs::exists(dir_.path() + "/.cut.out.partial"));
  ExpectOneLineError(RunCli({"session", "open", "--session",
                             dir_.path() + "/missing.json", value_file}),
                     1, "No such file or directory");
  ExpectOneLineError(RunCli({"session", "open", "--session", session_file,
                             "--v2", "--fingerprint", "0", v2}),
                     1, "fingerprint mismatch");
}

// Runs a service of its own with TLS settings instead of using the plaintext fixture. The same
// calls must work with the full set of client options and fail once the client certificate is left
// out.
TEST(CliTLSTest, CallsAndHealthOverMutualTLS) {
  const tls::TestPKI pki = tls::MakeTestPKI();
  TempDir dir;
  ServiceOptions options;
  options.grpc_extra = TLSLines(dir.Write("server.crt", pki.server.cert),
                                dir.Write("server.key", pki.server.key),
                                OneLine(pki.ca.cert), true);
  Process service({"-config", dir.Write("mtls.yaml", ServiceConfig(options))});
  ASSERT_TRUE(service.WaitForStderr("\"server\":\"monitoring\""))
      << service.Stderr();
  // The order matters. The first three entries are the address and the CA certificate, and the
  // last four are the client's certificate and key, so a prefix of the list leaves the client's
  // identity out.
  const std::vector<std::string> tls = {
      "--addr=127.0.0.1:" + std::to_string(options.grpc_port),
      "--cacert",
      dir.Write("ca.crt", pki.ca.cert),
      "--cert",
      dir.Write("client.crt", pki.client.cert),
      "--key",
      dir.Write("client.key", pki.client.key)};
  // Appends the first `tls_args` entries of `tls`: tls.size() gives full mutual TLS, while 3 gives
  // the address and the CA alone.
  auto with = [&](std::vector<std::string> args, size_t tls_args) {
    args.insert(args.end(), tls.begin(), tls.begin() + tls_args);
    return args;
  };
  CliResult key =
      RunCli(with({"call", "GetEncryptionKeyID", "{}"}, tls.size()));
  EXPECT_EQ(key.status, 0) << key.err;
  EXPECT_NE(key.out.find(*client::StorageKeyID(kTestSecret)),
            std::string::npos);
  CliResult health =
      RunCli(with({"health", "--monitoring=127.0.0.1:" +
                                 std::to_string(options.monitoring_port)},
                  tls.size()));
  EXPECT_EQ(health.status, 0) << health.out << health.err;
  // Without a client certificate the service refuses the connection.
  ExpectOneLineError(
      RunCli(with({"call", "GetEncryptionKeyID", "--timeout=3", "{}"}, 3)), 1,
      "code = ");
}

// A service whose current secret is kNewSecret and whose previous one is
// kTestSecret, which sealed the data to rewrap.
class CliRewrapTest : public CliServiceTest {
 protected:
  // The secrets have to be in options_ before the base method runs, since it writes the
  // configuration file and starts the process.
  void SetUp() override {
    options_.secret = kNewSecret;
    options_.scrambler_extra =
        std::string("    PreviousSecretKeys: [\"") + kTestSecret + "\"]\n";
    CliServiceTest::SetUp();
  }

  // Reads the service's counter of unary calls to `method` that ended OK, so refused calls do not
  // count. The name and labels must match the metrics output as written; doubled braces are fmt's
  // escape for single ones.
  long Calls(const char* method) const {
    return MetricValue(
        options_.monitoring_port,
        fmt::format(
            R"(grpc_server_handled_total{{grpc_type="unary",grpc_service="qm_crypto_engine.CryptoEngineService",grpc_method="{}",grpc_code="OK"}})",
            method));
  }
};

// Interrupts a rewrap partway and runs the same command again. The counts reported by both runs,
// the service's own call counter and the rewritten lines must together show that each line was
// moved once and none was lost or reordered.
TEST_F(CliRewrapTest, PayloadsInterruptedAndResumed) {
  // There must be enough lines for the interrupt to find work left after the first progress line;
  // if the first run finished them all, the checks on its exit status and count would fail.
  constexpr int kLines = 3000;
  auto old_key = Storage(kTestSecret);
  std::string lines;
  for (int i = 0; i < kLines; ++i) {
    lines +=
        fmt::format(R"({{"text":"{}","n":{}}})",
                    *old_key->EncryptAndEncode("message " + std::to_string(i)),
                    i) +
        "\n";
  }
  const std::string in = dir_.Write("payloads.jsonl", lines);
  const std::string out = dir_.path() + "/rewrapped.jsonl";
  // All three runs share these arguments. The same input and output paths let a later run find
  // what an earlier one finished.
  const std::vector<std::string> args =
      At({"rewrap", "--in", in, "--out", out, "--path", "text", "-j", "2"});

  int done_before = 0;
  {
    // Process is used in place of RunCli, which returns only after the child has ended and so
    // leaves no moment to send a signal. The block ends this first process before the second run
    // starts.
    Process first(CliBinary(), args);
    ASSERT_TRUE(first.WaitForStderr("progress: ")) << first.Stderr();
    first.Signal(SIGINT);
    ASSERT_EQ(first.Wait(), 1) << first.Stderr();
    const std::string log = first.Stderr();
    const size_t at = log.find("interrupted with ");
    ASSERT_NE(at, std::string::npos) << log;
    // "interrupted with " is 17 characters long, so the substring starts at the number, and stoi
    // stops at the first character that is not a digit.
    done_before = std::stoi(log.substr(at + 17));
    EXPECT_GT(done_before, 0);
    EXPECT_LT(done_before, kLines);
    // The output appears under its final name only when complete, so an interrupted run cannot be
    // mistaken for a finished one.
    EXPECT_FALSE(fs::exists(out));
  }
  CliResult second = RunCli(args);
  ASSERT_EQ(second.status, 0) << second.err;
  // The counts must add up to the whole: if the first run reported 1200, this one reports 1800
  // rewrapped and 1200 done before.
  EXPECT_EQ(second.out,
            fmt::format("rewrapped {} payloads ({} done before) into {}\n",
                        kLines - done_before, done_before, out));
  // Nothing redone: every line went to the session exactly once.
  EXPECT_EQ(Calls("ReEncryptTextToSession"), kLines);

  // Nothing lost: every line opens under the new secret alone, in order.
  auto new_key = Storage(kNewSecret);
  // The line index doubles as the expected message number and as "n", so a swapped, repeated or
  // missing line fails the comparison.
  std::istringstream rewrapped(ReadFile(out));
  int n = 0;
  for (std::string line; std::getline(rewrapped, line); ++n) {
    auto plain = client::OpenPaths(*new_key, line, {{"text"}});
    ASSERT_TRUE(plain.has_value()) << "line " << n + 1;
    EXPECT_EQ(*plain, fmt::format(R"({{"text":"message {}","n":{}}})", n, n));
  }
  // The loop only checks lines that are there; this catches an output that is cut short.
  EXPECT_EQ(n, kLines);
  EXPECT_EQ(RunCli(args).out, out + " is complete already\n");
}

TEST_F(CliRewrapTest, APayloadThatDoesNotOpenStopsTheRun) {
  auto old_key = Storage(kTestSecret);
  // A freshly generated secret, which is neither the service's current one nor its previous one.
  auto unknown = Storage(*client::NewStorageSecret());
  const std::string lines =
      R"({"text":")" + *old_key->EncryptAndEncode("first") + "\"}\n" +
      R"({"text":")" + *unknown->EncryptAndEncode("lost") + "\"}\n";
  const std::string out = dir_.path() + "/out.jsonl";
  ExpectOneLineError(
      RunCli(At({"rewrap", "--in", dir_.Write("in.jsonl", lines), "--out", out,
                 "--path", "text", "-j", "1"})),
      1,
      "line 2: ReEncryptTextToSession: 1 values open under no configured key");
  // The first line could be moved, yet no output may appear, since it would lack the second.
  EXPECT_FALSE(fs::exists(out));
  ExpectOneLineError(RunCli(At({"rewrap", "--in", dir_.path() + "/none",
                                "--out", out, "--path", "text"})),
                     1, "no such file or folder");
}

// Seals files of three sizes under the previous secret, rewraps the folder, and opens each result
// with the new secret alone. A second run over the same folders must then find nothing to do.
TEST_F(CliRewrapTest, FoldersOfFiles) {
  auto old_key = Storage(kTestSecret);
  const std::string in = dir_.path() + "/stored";
  fs::create_directory(in);
  std::map<std::string, std::string> plain;
  // Size 0 checks that an empty file is carried over as a sealed stream and not skipped.
  for (size_t size : {0, 1000, 300000}) {
    std::string content;
    for (size_t i = 0; content.size() < size; ++i) content += std::to_string(i);
    // Appending whole numbers can run past `size`; this trims the content to exactly that length.
    content.resize(size);
    MemorySource source(content);
    StringSink sink;
    ASSERT_TRUE(old_key->EncryptStream(source, sink, static_cast<int64_t>(size))
                    .has_value());
    const std::string name = "file-" + std::to_string(size);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the command reads it.
    std::ofstream(in + "/" + name, std::ios::binary) << sink.data();
    plain[name] = content;
  }
  const std::string out = dir_.path() + "/rewrapped";
  // Here the job count is joined to its option; the payload tests pass it as a separate argument,
  // so both spellings are covered.
  const std::vector<std::string> args =
      At({"rewrap", "--in", in, "--out", out, "-j3"});
  CliResult run = RunCli(args);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "rewrapped 3 files (0 done before) into " + out + "\n");
  EXPECT_NE(run.err.find("progress: 3/3 items"), std::string::npos) << run.err;
  auto new_key = Storage(kNewSecret);
  for (const auto& [name, content] : plain) {
    SCOPED_TRACE(name);
    const std::string stored = ReadFile(out + "/" + name);
    MemorySource source(stored);
    StringSink opened;
    // A successful read shows the stream is whole under the new secret, and the comparison after
    // it that the content is unchanged.
    ASSERT_TRUE(client::ReadStream(*new_key, source, opened).has_value());
    EXPECT_EQ(opened.data(), content);
  }
  // Only the finished files: no temporary left behind.
  EXPECT_EQ(
      std::distance(fs::directory_iterator(out), fs::directory_iterator()), 3);
  // The finished files in the output folder are recognised, so all three count as done before and
  // none is rewrapped again.
  EXPECT_EQ(RunCli(args).out,
            "rewrapped 0 files (3 done before) into " + out + "\n");
}

}  // namespace
}  // namespace cryptoengine::testing
