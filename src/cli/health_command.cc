// health: is the service serving? Asks the gRPC health service about the
// contract's service and the monitoring port's readiness endpoint; both must
// answer "serving" for exit status 0.
#include <fmt/format.h>
#include <httplib.h>

#include <cstdio>

#include "cli/command_runner.h"
#include "cli/connection.h"
#include "proto/grpc/crypto_engine_service.grpc.pb.h"
#include "proto/grpc/health/v1/health.grpc.pb.h"

namespace cryptoengine::cli {
namespace {

// Starts from the shared connection flags and adds the monitoring address, which is separate
// because readiness is served on another port.
CommandSpec HealthSpec() {
  CommandSpec spec{
      .name = "health",
      .summary =
          "Checks that the service is serving: the gRPC health of " +
          std::string(
              qm_crypto_engine::CryptoEngineService::service_full_name()) +
          " and HTTP GET /api/v1/ready on the monitoring port. Exit status 0 "
          "only when both say serving, 1 otherwise.",
      .flags = ConnectionFlags(),
  };
  spec.flags.push_back(
      {"monitoring", "HOST:PORT", "the monitoring port (127.0.0.1:8081)"});
  return spec;
}

// One line about the gRPC health; true when serving.
bool CheckGrpc(const Connection& connection) {
  const std::string service =
      qm_crypto_engine::CryptoEngineService::service_full_name();
  auto stub = grpc::health::v1::Health::NewStub(connection.channel);
  grpc::health::v1::HealthCheckRequest request;
  request.set_service(service);
  grpc::health::v1::HealthCheckResponse response;
  auto ctx = connection.NewContext();
  const grpc::Status status = stub->Check(ctx.get(), request, &response);
  // A failed call, such as a refused connection or a passed deadline, has no serving status to
  // show, so the line carries the RPC's error text instead.
  if (!status.ok()) {
    std::printf("grpc %s: %s\n", service.c_str(),
                status.error_message().c_str());
    return false;
  }
  std::printf("grpc %s: %s\n", service.c_str(),
              grpc::health::v1::HealthCheckResponse::ServingStatus_Name(
                  response.status())
                  .c_str());
  // An answered call is not enough: NOT_SERVING, for example, arrives with an OK RPC status and
  // still counts as a failure.
  return response.status() == grpc::health::v1::HealthCheckResponse::SERVING;
}

// One line about the readiness endpoint; true when it answers 200.
bool CheckReady(const std::string& monitoring, std::chrono::seconds timeout) {
  // This request is plain HTTP even when --cacert switches the gRPC side to TLS.
  httplib::Client http("http://" + monitoring);
  // Connecting and reading are limited separately, so the request as a whole can take longer than
  // `timeout`.
  http.set_connection_timeout(timeout);
  http.set_read_timeout(timeout);
  httplib::Result res = http.Get("/api/v1/ready");
  // No response at all is reported with the library's error; a response with any status goes on to
  // the line below.
  if (!res) {
    std::printf("http %s/api/v1/ready: %s\n", monitoring.c_str(),
                httplib::to_string(res.error()).c_str());
    return false;
  }
  // Trailing newlines are dropped so that they do not add blank lines to the report.
  std::string body = res->body;
  while (!body.empty() && body.back() == '\n') body.pop_back();
  std::printf("http %s/api/v1/ready: %d %s\n", monitoring.c_str(), res->status,
              body.c_str());
  return res->status == 200;
}

}  // namespace

int Health(Args args) {
  // Static storage lets the lambda use `spec` without capturing it.
  static const CommandSpec spec = HealthSpec();
  return RunCommand(spec, args, [](const Flags& flags) -> Result<int> {
    if (!flags.positional().empty()) {
      return UsageFailure(spec, "takes no arguments");
    }
    Result<Connection> connection = Connect(flags);
    if (!connection) return Fail(connection.error());
    // Both checks run before their results are combined. Calling them inside the && would skip the
    // HTTP line whenever gRPC fails, and the operator would see only half the picture.
    const bool grpc_ok = CheckGrpc(*connection);
    const bool http_ok = CheckReady(flags.Get("monitoring", "127.0.0.1:8081"),
                                    connection->timeout);
    return grpc_ok && http_ok ? 0 : 1;
  });
}

}  // namespace cryptoengine::cli
