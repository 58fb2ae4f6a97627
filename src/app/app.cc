#include "app/app.h"

namespace cryptoengine::app {

App::App(std::stop_token root, std::shared_ptr<const config::Config> config)
    : root_(std::move(root)), config_(std::move(config)) {}

Result<std::unique_ptr<App>> App::New(
    std::stop_token root, std::shared_ptr<const config::Config> config) {
  std::unique_ptr<App> app(new App(std::move(root), std::move(config)));
  // The health registry and the monitoring server are built here
  // (failure: "initializing monitoring server: %w") once they exist.
  return app;
}

Status App::Start() {
  // Still to be wired, in this order, as their components arrive:
  //   the structured logger from config_->Logging and $VERSION
  //     ("creating klogger: %w");
  //   tracing ("initializing tracing: %w");
  //   when Application.DLP.IsEnabled: the DLP adapter connection pool
  //     ("connecting to DLP adapter: %w") and client
  //     ("initializing DLP client: %w");
  //   the stemming service ("initializing stemming service: %w");
  //   the crypto service ("creating crypto service: %w").

  Result<std::unique_ptr<rpc::GrpcServer>> server =
      rpc::GrpcServer::Start(config_->Listen.GRPC);
  if (!server) return Wrap("initializing GRPC server", server.error());
  server_ = std::move(*server);

  // The monitoring server's serving task starts here once it exists.
  return {};
}

void App::Close() {
  if (server_) server_->GracefulStop();
  // Then: tracer shutdown, and the monitoring server closed within 5 seconds.
}

}  // namespace cryptoengine::app
