// TLS on the gRPC port, seen by clients: server authentication against the
// client's CA, client certificates when the service asks for them, which
// callers may call which methods, and the start-up failures of bad TLS
// settings. Certificates are made fresh by each test.
#include <fmt/format.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>

#include "tls/test_certs.h"
#include "process.h"
#include "proto/grpc/crypto_engine_service.grpc.pb.h"
#include "service_fixture.h"

namespace cryptoengine::testing {
namespace {

using tls::MakeTestPKI;
using tls::TestPKI;

// One row for ExpectClients: a client's credentials and whether its call must succeed. Rows run in
// order, and the first has a special part, so a connecting client has to stand there.
struct ClientCase {
  std::string label;
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  // False stands for a call that ends as UNAVAILABLE, that is, a connection that never came up,
  // not one that the service answered with a refusal.
  bool connects;
};

// Builds TLS credentials that trust `ca` alone. A null `own` means a client that shows no
// certificate; otherwise its key and certificate are copied into the options.
std::shared_ptr<grpc::ChannelCredentials> Client(const std::string& ca,
                                                 const tls::KeyPair* own) {
  grpc::SslCredentialsOptions options;
  // With roots given here, gRPC does not fall back to its default root certificates, so the
  // server's certificate must chain to this CA.
  options.pem_root_certs = ca;
  if (own != nullptr) {
    options.pem_private_key = own->key;
    options.pem_cert_chain = own->cert;
  }
  return grpc::SslCredentials(options);
}

// Each client in turn calls GetEncryptionKeyID. The first must connect: it
// waits for the service to come up.
void ExpectClients(int port, const std::vector<ClientCase>& clients) {
  for (size_t i = 0; i < clients.size(); ++i) {
    const ClientCase& c = clients[i];
    SCOPED_TRACE(c.label);
    auto stub = qm_crypto_engine::CryptoEngineService::NewStub(
        grpc::CreateChannel(fmt::format("127.0.0.1:{}", port), c.credentials));
    grpc::ClientContext ctx;
    // The first client's 20 seconds include the start of the service process; the others find it
    // running and get 5.
    ctx.set_deadline(std::chrono::system_clock::now() +
                     std::chrono::seconds(i == 0 ? 20 : 5));
    // With wait-for-ready the first call outlasts refused connections until the port is open. The
    // later calls must fail fast: a waiting call would sit through its failed handshakes and end
    // as DEADLINE_EXCEEDED instead of the expected UNAVAILABLE.
    ctx.set_wait_for_ready(i == 0);
    google::protobuf::Empty request;
    qm_crypto_engine::GetEncryptionKeyIDResponse response;
    const grpc::Status status =
        stub->GetEncryptionKeyID(&ctx, request, &response);
    if (c.connects) {
      EXPECT_TRUE(status.ok()) << status.error_message();
      // A SHA-1 digest has 20 bytes, which base64 writes as 7 groups of 4 characters, 28 in all.
      EXPECT_EQ(response.encryption_key_id().size(), 28u);
    } else {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE)
          << status.error_message();
    }
  }
}

TEST(GrpcTLSTest, ClientsMustTrustTheServerAndShowCertificatesWhenRequired) {
  const TestPKI pki = MakeTestPKI();
  // A second, complete PKI: its certificates are well formed but chain to a CA that the service
  // and its clients do not trust.
  const TestPKI other = MakeTestPKI("other CA");
  // Declared before the services, so it is destroyed after them.
  TempDir dir;
  const std::string cert = dir.Write("server.crt", pki.server.cert);
  const std::string key = dir.Write("server.key", pki.server.key);

  {
    SCOPED_TRACE("server TLS only");
    // Options and service belong to this block, so the process object is gone before the next
    // block starts its own service.
    ServiceOptions options;
    // The quoted pair is an empty YAML string: no client CA is set and no client certificate is
    // asked for.
    options.grpc_extra = TLSLines(cert, key, "\"\"", false);
    Process service({"-config", dir.Write("tls.yaml", ServiceConfig(options))});
    ExpectClients(options.grpc_port,
                  {
                      {"the server's CA", Client(pki.ca.cert, nullptr), true},
                      {"another CA", Client(other.ca.cert, nullptr), false},
                      {"plaintext", grpc::InsecureChannelCredentials(), false},
                  });
  }
  {
    SCOPED_TRACE("client certificates required");
    ServiceOptions options;
    // The client CA is passed as PEM text folded into one line, whereas the certificate and key
    // are given as file paths; the settings take both forms.
    options.grpc_extra = TLSLines(cert, key, OneLine(pki.ca.cert), true);
    Process service(
        {"-config", dir.Write("mtls.yaml", ServiceConfig(options))});
    // All three clients trust the server's CA, so the two failures can come only from the missing
    // or foreign client certificate.
    ExpectClients(
        options.grpc_port,
        {
            {"client certificate from the CA", Client(pki.ca.cert, &pki.client),
             true},
            {"no client certificate", Client(pki.ca.cert, nullptr), false},
            {"client certificate from another CA",
             Client(pki.ca.cert, &other.client), false},
        });
  }
}

// Rules for two of the three kinds of caller of the README's example.
constexpr char kRules[] = R"(      authorization:
        - callers: ["uri:spiffe://chat.example/ns/chat/sa/api"]
          methods: [sessions, text, files, keys]
        - callers: ["cn:dlp-scanner"]
          methods: [inspection]
)";

// Two callers with valid certificates meet the rules above. The test checks the status each call
// gets, then the same decisions in the metrics and the log.
TEST(GrpcAuthorizationTest, CallersCallOnlyWhatTheRulesAllow) {
  const TestPKI pki = MakeTestPKI();
  // This certificate has both a common name and a URI. The rule names the URI, and the log check
  // below expects the URI as the identity, not "cn:chat-api".
  const tls::KeyPair chat_api = tls::MakeClientCert(
      pki.ca, "chat-api", "URI:spiffe://chat.example/ns/chat/sa/api");
  // Without an alternative name the caller is known by its common name, as "cn:dlp-scanner".
  const tls::KeyPair scanner = tls::MakeClientCert(pki.ca, "dlp-scanner", "");
  TempDir dir;
  ServiceOptions options;
  // kRules is indented to continue the YAML section that TLSLines writes, so it has to come
  // directly after it.
  options.grpc_extra = TLSLines(dir.Write("server.crt", pki.server.cert),
                                dir.Write("server.key", pki.server.key),
                                OneLine(pki.ca.cert), true) +
                       kRules;
  Process service({"-config", dir.Write("rules.yaml", ServiceConfig(options))});
  // Waits for the service to come up and also makes the first logged call, the one that
  // finished[0] refers to below.
  ExpectClients(options.grpc_port,
                {{"chat API", Client(pki.ca.cert, &chat_api), true}});

  // The three scanner calls share this channel. The service is already up, so none of them has to
  // wait for it.
  auto channel =
      grpc::CreateChannel(fmt::format("127.0.0.1:{}", options.grpc_port),
                          Client(pki.ca.cert, &scanner));
  // Ends with the slash, so that each check appends just its method name.
  const std::string denied =
      "caller cn:dlp-scanner may not call "
      "qm_crypto_engine.CryptoEngineService/";
  {
    SCOPED_TRACE("a unary call no rule allows");
    grpc::GenericStub stub(channel);
    const grpc::Status status =
        CallRaw(stub, std::string(kServicePrefix) + "GetEncryptionKeyID");
    EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(status.error_message(), denied + "GetEncryptionKeyID");
  }
  {
    SCOPED_TRACE("a stream no rule allows");
    auto stub = qm_crypto_engine::CryptoEngineService::NewStub(channel);
    grpc::ClientContext ctx;
    auto stream = stub->ReEncryptFileStreamToSession(&ctx);
    // No message is sent, so the refusal cannot depend on the content of the stream. Finish() then
    // yields the status.
    stream->WritesDone();
    const grpc::Status status = stream->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(status.error_message(), denied + "ReEncryptFileStreamToSession");
  }
  {
    SCOPED_TRACE("health is open to every verified client");
    grpc::GenericStub stub(channel);
    // No rule names the health service, and the scanner's own rule covers inspection alone, yet
    // this call must pass.
    const grpc::Status status = CallRaw(stub, "/grpc.health.v1.Health/Check");
    EXPECT_TRUE(status.ok()) << status.error_message();
  }
  // The labels single out the refused unary call. The chat API's call to the same method has
  // another code and the refused stream another type and method, so the count is exactly 1.
  EXPECT_EQ(
      MetricValue(
          options.monitoring_port,
          R"(grpc_server_handled_total{grpc_type="unary",grpc_service="qm_crypto_engine.CryptoEngineService",grpc_method="GetEncryptionKeyID",grpc_code="PermissionDenied"})"),
      1);

  service.Signal(SIGTERM);
  // The process must have ended before its log is read, or the last lines might still be missing.
  ASSERT_EQ(service.Wait(), 0);
  const std::vector<std::string> finished =
      LinesWith(service.Stderr(), R"("msg":"finished call")");
  // Four calls were made but three are logged: the chat API's, the refused unary call and the
  // refused stream. The health check leaves no such line.
  ASSERT_EQ(finished.size(), 3u) << service.Stderr();
  EXPECT_NE(
      finished[0].find(
          R"("peer.identity":"uri:spiffe://chat.example/ns/chat/sa/api")"),
      std::string::npos)
      << finished[0];
  EXPECT_NE(finished[0].find(R"("grpc.code":"OK")"), std::string::npos)
      << finished[0];
  // Refused calls are logged with the caller's identity as well, so the log shows who was turned
  // away.
  for (const std::string& line : {finished[1], finished[2]}) {
    EXPECT_NE(line.find(R"("peer.identity":"cn:dlp-scanner")"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find(R"("grpc.code":"PermissionDenied")"), std::string::npos)
        << line;
  }
}

TEST(GrpcTLSTest, BadSettingsStopStartUpNamingTheKey) {
  const TestPKI pki = MakeTestPKI();
  const TestPKI other = MakeTestPKI("other CA");
  TempDir dir;
  const std::string cert = dir.Write("server.crt", pki.server.cert);
  const std::string key = dir.Write("server.key", pki.server.key);
  // A valid key, but for another certificate: the failure must come from comparing the pair, not
  // from reading the file.
  const std::string other_key = dir.Write("other.key", other.server.key);
  const std::string prefix = "starting app: initializing GRPC server: ";
  // Each row holds a TLS section with one mistake and the end of the log line it must cause. In
  // the last row "keys" is a known group, so the message has to single out the misspelt entry.
  const struct {
    std::string tls;
    std::string line;
  } cases[] = {
      {TLSLines("\"\"", key, "\"\"", false),
       "Listen.grpc.tls.cert: empty value"},
      {TLSLines(dir.path() + "/missing.pem", key, "\"\"", false),
       "Listen.grpc.tls.cert: reading file " + dir.path() +
           "/missing.pem: No such file or directory"},
      {TLSLines(cert, other_key, "\"\"", false),
       "Listen.grpc.tls.privateKey: private key does not match public key"},
      {TLSLines(cert, key, "\"\"", true),
       "Listen.grpc.tls.clientCACert: empty value, needed by "
       "requireClientCert"},
      {TLSLines(cert, key, "'not a certificate'", false),
       "Listen.grpc.tls.clientCACert: no certificate found"},
      {TLSLines(cert, key, OneLine(pki.ca.cert), false) + kRules,
       "Listen.grpc.tls.authorization: rules need isEnabled and "
       "requireClientCert"},
      {TLSLines(cert, key, OneLine(pki.ca.cert), true) +
           "      authorization:\n        - callers: [\"cn:x\"]\n"
           "          methods: [keys, sesions]\n",
       "Listen.grpc.tls.authorization[0].methods: unknown method or group "
       "\"sesions\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ServiceOptions options;
    options.grpc_extra = c.tls;
    Process service({"-config", dir.Write("bad.yaml", ServiceConfig(options))});
    // A bad setting ends the process with status 1 instead of leaving it running without the
    // setting. Waiting also completes the log searched below.
    EXPECT_EQ(service.Wait(), 1);
    // The newline makes the match run to the end of the line, so extra text after the expected
    // message fails the test.
    EXPECT_NE(service.Stderr().find(prefix + c.line + "\n"), std::string::npos)
        << service.Stderr();
  }
}

}  // namespace
}  // namespace cryptoengine::testing
