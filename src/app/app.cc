/*
 * Builds the server's parts in order of dependence and takes them down again. New makes only the
 * monitoring server, before there is a logger; Start then creates the logger, tracer, DLP client,
 * stemmer, service and gRPC server, each handed what was made before it, and returns at the first
 * error. Close drains calls and shuts the parts down, and the destructor ends the monitoring
 * thread.
 */
#include "app/app.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "app/dlp.h"
#include "app/previous_keys.h"
#include "app/tracing.h"
#include "config/byte_size.h"
#include "service/text_stemmer.h"

namespace cryptoengine::app {
namespace {

constexpr std::chrono::seconds kMonitoringCloseLimit{5};

observability::LoggerConfig LoggerConfigFrom(const config::Config& config) {
  // getenv returns null when VERSION is unset; the initializer below turns that into an empty
  // version.
  const char* version = std::getenv("VERSION");
  const config::LoggingConfig& logging = config.Logging;
  return observability::LoggerConfig{
      .node_id = config.ServiceNodeID,
      .service_name = logging.ApplicationName,
      .version = version ? version : "",
      .level = logging.Level,
      .request_id_field_name = logging.RequestIDFieldName,
      .encoding = logging.Encoding,
      .development = logging.Development,
      .disable_caller = logging.DisableCaller,
      .disable_stacktrace = logging.DisableStacktrace,
      .write_to_file_enabled = logging.WriteToFile.IsEnabled,
      .write_to_file_path = logging.WriteToFile.Path,
  };
}

}  // namespace

// health_ is built from the member root_, because the parameter root has already been moved from;
// root_ must therefore stay declared before health_.
App::App(std::stop_token root, std::shared_ptr<const config::Config> config)
    : root_(std::move(root)), config_(std::move(config)), health_(root_) {}

// The thread uses this object's members, and destroying a joinable std::thread terminates the
// process, so it is joined here. The server is closed first, even if Close already did so, to let
// the thread's Start call return. Without a started thread there is nothing to do.
App::~App() {
  if (monitoring_thread_.joinable()) {
    monitoring_server_->Close(kMonitoringCloseLimit);
    monitoring_thread_.join();
  }
}

Result<std::unique_ptr<App>> App::New(
    std::stop_token root, std::shared_ptr<const config::Config> config) {
  std::unique_ptr<App> app(new App(std::move(root), std::move(config)));
  const auto& monitoring = app->config_->Listen.Monitoring;
  Result<std::unique_ptr<observability::MonitoringServer>> server =
      observability::MonitoringServer::New(
          fmt::format("{}:{}", monitoring.Host, monitoring.Port), app->health_,
          app->metrics_);
  if (!server) return Wrap("initializing monitoring server", server.error());
  app->monitoring_server_ = std::move(*server);
  return app;
}

// A failed start leaves the members set so far in place; Close copes with a missing logger, tracer
// or gRPC server.
Status App::Start() {
  Result<observability::SugaredLogger> logger =
      observability::NewLogger(LoggerConfigFrom(*config_));
  if (!logger) return Wrap("creating klogger", logger.error());
  logger_ = std::move(*logger);

  Result<std::unique_ptr<observability::KTracer>> tracer =
      InitTracing(config_->Infrastructure.Tracing.Main, *logger_);
  if (!tracer) return Wrap("initializing tracing", tracer.error());
  tracer_ = std::move(*tracer);

  Result<std::shared_ptr<const dlp::DLPClient>> dlp_client =
      InitDLP(*config_, *logger_, metrics_, tracer_.get());
  if (!dlp_client) return Fail(dlp_client.error());

  Result<std::shared_ptr<const service::Stemmer>> stemmer =
      service::NewTextStemmer();
  if (!stemmer) return Wrap("initializing stemming service", stemmer.error());

  // A stored "v1" file was one message, so none is larger than the message
  // size limit. A malformed limit fails the gRPC server's start below.
  const int64_t max_message =
      std::min(config::ParseByteSize(config_->Listen.GRPC.MaxReceiveMessageSize)
                   .value_or(service::Service::kMaxMessageSize),
               service::Service::kMaxMessageSize);
  const config::ApplicationConfig& application = config_->Application;
  Result<std::unique_ptr<service::Service>> service = service::Service::New(
      *logger_, application.Scrambler.SecretKey, std::move(*stemmer),
      application.StubErrorText, max_message, std::move(*dlp_client),
      application.Scrambler.PreviousSecretKeys,
      CountPreviousKeyOpenings(metrics_),
      application.DLP.MaxConcurrentInspections);
  if (!service) {
    // The error names the fault (offset of a bad character, empty secret);
    // this line says where the secrets come from and what they must be.
    logger_->Errorw(
        "storage secret unusable",
        {{"keys",
          "Application.Scrambler.SecretKey, "
          "Application.Scrambler.PreviousSecretKeys"},
         {"variables",
          "APPLICATION_SCRAMBLER_SECRETKEY, "
          "APPLICATION_SCRAMBLER_PREVIOUSSECRETKEYS"},
         {"format",
          "URL-safe base64 with padding, e.g. openssl rand -base64 32 | "
          "tr '+/' '-_'"}});
    return Wrap("creating crypto service", service.error());
  }
  service_ = std::move(*service);
  LogPreviousKeys(*logger_, service_->PreviousKeyIDs());

  // Comes after service_ and tracer_ are set, since calls may arrive as soon as the server is up.
  Result<std::unique_ptr<rpc::GrpcServer>> server = rpc::GrpcServer::Start(
      config_->Listen.GRPC, *logger_, metrics_, *service_, tracer_.get());
  if (!server) return Wrap("initializing GRPC server", server.error());
  server_ = std::move(*server);

  // Started last, so a Start that returned an error leaves no thread behind.
  monitoring_thread_ = std::thread([this] {
    auto listening = [this](const std::string& address) {
      logger_->Infow("listening",
                     {{"server", "monitoring"}, {"addr", address}});
    };
    // A failure here is only logged: it arises on another thread and cannot reach the caller of
    // App::Start, which reports success regardless.
    if (Status s = monitoring_server_->Start(listening); !s) {
      logger_->Errorw("starting monitoring server", {{"error", s.error()}});
    }
  });
  return {};
}

// The order matters: the gRPC server drains before the tracer shuts down, so spans of the last
// calls can still be recorded, and monitoring closes last, so failing readiness stays visible
// meanwhile. Errors are logged and never stop the remaining steps.
void App::Close() {
  const observability::SugaredLogger logger =
      logger_ ? *logger_ : observability::NewNopLogger();
  // Readiness fails from here on, while running calls finish.
  health_.MarkStopping();
  if (server_) server_->GracefulStop();
  if (tracer_) {
    if (Status s = tracer_->Shutdown(); !s) {
      logger.Warnw("tracer shutdown error", {{"error", s.error()}});
    } else {
      logger.Infow("tracer stopped gracefully");
    }
  }
  // Needs no null check, as New returns an App only once this server exists. The thread itself is
  // joined in the destructor.
  if (Status s = monitoring_server_->Close(kMonitoringCloseLimit); !s) {
    logger.Errorw("stopping monitoring server", {{"error", s.error()}});
  }
}

}  // namespace cryptoengine::app
