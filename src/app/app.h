// The application object: builds the components in a fixed order, starts
// them, and stops them in a fixed order.
//
//   New    builds what start-up needs before serving (the monitoring server).
//   Start  builds and starts the rest; the first failure is returned with the
//          failing step's context and later steps do not run.
//   Close  stops what was started. Running calls finish first.
#ifndef CRYPTO_ENGINE_APP_APP_H_
#define CRYPTO_ENGINE_APP_APP_H_

#include <memory>
#include <stop_token>

#include "common/error.h"
#include "config/config.h"
#include "rpc/grpc_server.h"

namespace cryptoengine::app {

class App {
 public:
  // `root` is cancelled when the process ends; components that live until
  // then are bound to it.
  // Failure: "initializing monitoring server: <cause>".
  static Result<std::unique_ptr<App>> New(
      std::stop_token root, std::shared_ptr<const config::Config> config);

  // Failures: "creating klogger: ...", "initializing tracing: ...",
  // "connecting to DLP adapter: ...", "initializing DLP client: ...",
  // "initializing stemming service: ...", "creating crypto service: ...",
  // "initializing GRPC server: ...".
  Status Start();

  // REQUIRES: called once, after Start returned (successfully or not).
  void Close();

  // The port the gRPC server listens on, or 0 before it does.
  int grpc_port() const { return server_ ? server_->port() : 0; }

 private:
  App(std::stop_token root, std::shared_ptr<const config::Config> config);

  std::stop_token root_;
  std::shared_ptr<const config::Config> config_;
  std::unique_ptr<rpc::GrpcServer> server_;
};

}  // namespace cryptoengine::app

#endif  // CRYPTO_ENGINE_APP_APP_H_
