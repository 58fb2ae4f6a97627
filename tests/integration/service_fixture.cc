/*
 * Builds the service's YAML configuration, starts the process and talks to it over gRPC and HTTP.
 * SessionTest::SetUp shows the usual order: write the configuration, start the process, wait in
 * Connect, then create a session and derive its key. CallRaw and MetricValue need only a running
 * service, so tests without a session use them too.
 */
#include "service_fixture.h"

#include <fmt/format.h>
#include <httplib.h>

#include <sstream>

namespace cryptoengine::testing {

// The time limit of the service's unary calls; a thread-sanitized build
// runs them some ten times slower.
#if defined(__SANITIZE_THREAD__)
constexpr char kTimeLimit[] = "60s";
#else
constexpr char kTimeLimit[] = "5s";
#endif

// The extra strings are pasted in verbatim, so each must bring its own indentation and final
// newline; an empty one adds nothing.
std::string ServiceConfig(const ServiceOptions& o) {
  return fmt::format(
      R"(Logging:
  level: info
{}{}Listen:
  grpc:
    Host: 127.0.0.1
    Port: {}
    MaxReceiveMessageSize: "{}"
    MaxRequestProcessingTime: {}
{}  monitoring:
    Host: 127.0.0.1
    Port: {}
{}Application:
  Scrambler:
    SecretKey: "{}"
{})",
      o.encoding.empty() ? "" : "  encoding: " + o.encoding + "\n",
      o.logging_extra, o.grpc_port, o.max_receive_message_size, kTimeLimit,
      o.grpc_extra,
      o.monitoring_port, o.listen_extra, o.secret, o.scrambler_extra);
}

// Single-quoted YAML does not interpret escapes, so the service receives a backslash and an n
// where each line break was. The text must not contain a single quote, which would end the value.
std::string OneLine(std::string pem) {
  for (size_t i; (i = pem.find('\n')) != std::string::npos;) {
    pem.replace(i, 1, "\\n");
  }
  return "'" + pem + "'";
}

// The values are inserted unquoted, so a PEM text has to go through OneLine first.
std::string TLSLines(const std::string& cert, const std::string& key,
                     const std::string& client_ca, bool require) {
  return fmt::format(
      "    tls:\n      isEnabled: true\n      cert: {}\n      privateKey: "
      "{}\n      clientCACert: {}\n      requireClientCert: {}\n",
      cert, key, client_ca, require);
}

std::string StubTrailer(const grpc::ClientContext& ctx) {
  const auto& trailers = ctx.GetServerTrailingMetadata();
  const auto it = trailers.find("x-stub-substitutions");
  if (it == trailers.end()) return "absent";
  // The value is not null-terminated, so its length is passed along.
  return std::string(it->second.data(), it->second.size());
}

std::shared_ptr<grpc::Channel> Connect(int port) {
  auto channel = grpc::CreateChannel(fmt::format("127.0.0.1:{}", port),
                                     grpc::InsecureChannelCredentials());
  // The result is ignored: without a connection the caller still gets the channel, and its first
  // call reports the failure.
  channel->WaitForConnected(std::chrono::system_clock::now() +
                            std::chrono::seconds(20));
  return channel;
}

// Makes a blocking call from the asynchronous API, with a private queue and a single operation.
// The payload is not parsed, so malformed messages can be sent as well.
grpc::Status CallRaw(grpc::GenericStub& stub, const std::string& method,
                     const std::string& payload,
                     const std::map<std::string, std::string>& metadata) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  for (const auto& [k, v] : metadata) ctx.AddMetadata(k, v);
  grpc::CompletionQueue cq;
  grpc::Slice slice(payload);
  grpc::ByteBuffer request(&slice, 1);
  auto call = stub.PrepareUnaryCall(&ctx, method, request, &cq);
  call->StartCall();
  grpc::ByteBuffer response;
  grpc::Status status;
  call->Finish(&response, &status, reinterpret_cast<void*>(1));
  void* tag;
  bool ok;
  // Blocks until Finish completes, at the latest when the deadline expires; status and response
  // must not be read before.
  cq.Next(&tag, &ok);
  cq.Shutdown();
  // A completion queue must be shut down and drained before it is destroyed.
  while (cq.Next(&tag, &ok)) {
  }
  return status;
}

long MetricValue(int port, const std::string& series) {
  httplib::Client http("127.0.0.1", port);
  auto res = http.Get("/metrics");
  if (!res) return -2;
  // The space ends the series name, so a longer name does not match. The prefix check then drops
  // lines that merely contain the series.
  for (const auto& line : LinesWith(res->body, series + " ")) {
    if (line.starts_with(series + " "))
      return std::stol(line.substr(series.size() + 1));
  }
  return -1;
}

std::vector<std::string> LinesWith(const std::string& log,
                                   const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

void SessionTest::SetUp() {
  service_ = std::make_unique<Process>(std::vector<std::string>{
      "-config", dir_.Write("config.yaml", ServiceConfig(options_))});
  stub_ = qm_crypto_engine::CryptoEngineService::NewStub(
      Connect(options_.grpc_port));
  grpc::ClientContext ctx;
  qm_crypto_engine::CreateSessionRequest request;
  request.set_user_id("user-1");
  request.set_client_public_key(client_.PublicKey());
  qm_crypto_engine::CreateSessionResponse response;
  // A fatal failure in SetUp makes the framework skip the test body, so tests can rely on
  // session_.
  ASSERT_TRUE(stub_->CreateSession(&ctx, request, &response).ok());
  session_ = response.session();
  session_key_ =
      DeriveKey(client_.SharedSecret(session_.public_key_encrypted()));
}

}  // namespace cryptoengine::testing
