// The application object: builds the components in a fixed order, starts
// them, and stops them in a fixed order.
//
//   New    the health registry, the metrics registry and the monitoring
//          server (built, not yet serving).
//   Start  the structured logger, then the rest, then the gRPC server, and
//          last the monitoring server's serving thread. The first failure is
//          returned with the failing step's context; later steps do not run.
//   Close  fails readiness (HTTP and gRPC health), stops the gRPC server
//          (running calls finish first), flushes and shuts down the tracer,
//          then closes the monitoring server within 5 seconds.
#ifndef CRYPTO_ENGINE_APP_APP_H_
#define CRYPTO_ENGINE_APP_APP_H_

#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

#include "common/error.h"
#include "config/config.h"
#include "observability/health.h"
#include "observability/logger.h"
#include "observability/metrics.h"
#include "observability/monitoring_server.h"
#include "observability/tracer.h"
#include "rpc/grpc_server.h"
#include "service/service.h"

namespace cryptoengine::app {

class App {
 public:
  // `root` is cancelled when the process ends; components that live until
  // then are bound to it.
  // Failure: "initializing monitoring server: <cause>".
  static Result<std::unique_ptr<App>> New(
      std::stop_token root, std::shared_ptr<const config::Config> config);

  // Waits for the monitoring server's thread. REQUIRES: Close was called if
  // Start succeeded.
  ~App();

  // Failures: "creating klogger: ...", "initializing tracing: ...",
  // "connecting to DLP adapter: ...", "initializing DLP client: ...",
  // "initializing stemming service: ...", "creating crypto service: ...",
  // "initializing GRPC server: ...".
  Status Start();

  // Reports problems in the log, not to the caller.
  void Close();

 private:
  App(std::stop_token root, std::shared_ptr<const config::Config> config);

  std::stop_token root_;
  std::shared_ptr<const config::Config> config_;
  std::optional<observability::SugaredLogger> logger_;
  observability::MetricsRegistry metrics_;
  observability::Health health_;
  std::unique_ptr<observability::MonitoringServer> monitoring_server_;
  std::thread monitoring_thread_;
  // Declared before everything that starts spans, so it outlives them.
  std::unique_ptr<observability::KTracer> tracer_;
  std::unique_ptr<service::Service> service_;
  std::unique_ptr<rpc::GrpcServer> server_;
};

}  // namespace cryptoengine::app

#endif  // CRYPTO_ENGINE_APP_APP_H_
