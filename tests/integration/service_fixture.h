// Building blocks of the black-box tests: a configuration for a service on
// free loopback ports, and raw calls that any gRPC client could make.
#ifndef CRYPTO_ENGINE_TESTS_INTEGRATION_SERVICE_FIXTURE_H_
#define CRYPTO_ENGINE_TESTS_INTEGRATION_SERVICE_FIXTURE_H_

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client_crypto.h"
#include "process.h"
#include "proto/grpc/crypto_engine_service.grpc.pb.h"

namespace cryptoengine::testing {

inline constexpr char kServicePrefix[] =
    "/qm_crypto_engine.CryptoEngineService/";

// The storage secret of the services the tests start (URL-safe base64 of
// "integration-test-storage-secret!"); tests open the service's outputs with
// it.
inline constexpr char kTestSecret[] =
    "aW50ZWdyYXRpb24tdGVzdC1zdG9yYWdlLXNlY3JldCE=";

struct ServiceOptions {
  int grpc_port = FreePort();
  int monitoring_port = FreePort();
  std::string max_receive_message_size = "4MB";
  std::string encoding = "json";  // empty leaves the key out
  std::string logging_extra;      // more lines under Logging, indented 2
  std::string listen_extra;       // more lines under Listen, indented 2
  std::string grpc_extra;         // more lines under Listen.grpc, indented 4
  std::string secret = kTestSecret;
  // More lines under Application.Scrambler, indented 4.
  std::string scrambler_extra;
};

// A YAML configuration for the options.
std::string ServiceConfig(const ServiceOptions& options);

// `pem` on one line with "\n" sequences, as a single-quoted YAML value.
std::string OneLine(std::string pem);

// Listen.grpc.tls lines, indented for ServiceOptions::grpc_extra.
std::string TLSLines(const std::string& cert, const std::string& key,
                     const std::string& client_ca, bool require);

// A channel to 127.0.0.1:port once it is connected (or after 20 s).
std::shared_ptr<grpc::Channel> Connect(int port);

// Calls `method` (full name) with `payload` as the serialized request.
grpc::Status CallRaw(grpc::GenericStub& stub, const std::string& method,
                     const std::string& payload = "",
                     const std::map<std::string, std::string>& metadata = {});

// The value of one series (name and labels) on the service's /metrics at
// 127.0.0.1:port; -1 when it is missing, -2 when /metrics does not answer.
long MetricValue(int port, const std::string& series);

// The "x-stub-substitutions" trailer of a finished call; "absent" when the
// call had none.
std::string StubTrailer(const grpc::ClientContext& ctx);

// The lines of `log` that contain `text`.
std::vector<std::string> LinesWith(const std::string& log,
                                   const std::string& text);

// A running service and a client that holds a session with it: the test
// opens the service's outputs with `storage_key_` or `session_key_`.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override;

  const std::string storage_key_ = DeriveKey(UnBase64Url(kTestSecret));
  ServiceOptions options_;
  TempDir dir_;
  std::unique_ptr<Process> service_;
  std::unique_ptr<qm_crypto_engine::CryptoEngineService::Stub> stub_;
  ClientKey client_;
  qm_crypto_engine::Session session_;
  std::string session_key_;
};

}  // namespace cryptoengine::testing

#endif  // CRYPTO_ENGINE_TESTS_INTEGRATION_SERVICE_FIXTURE_H_
