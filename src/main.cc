// Process entry: command line, bootstrap log, start-up, shutdown on
// SIGINT/SIGTERM, exit statuses (0 after a shutdown, 1 when start-up fails,
// 2 for a bad command line).
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/bootstrap_log.h"
#include "app/command_line.h"
#include "app/signal_watcher.h"
#include "config/loader.h"
#include "observability/profiling_server.h"

namespace cryptoengine {
namespace {

// Counts the CPUs in the process's affinity mask, so a process pinned to 2 of 16 CPUs reports 2.
// Only when the mask can't be read does it fall back to hardware_concurrency, which may return 0
// for "unknown".
int AvailableCpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(std::thread::hardware_concurrency());
}

// Serves profiles on its own thread until the process ends; a listener
// failure is logged and the service runs on without it.
void StartProfiling(const config::PprofConfig& pprof) {
  // The thread is detached and may outlive the config, so the lambda holds its own copies of the
  // host and port.
  std::thread([host = pprof.Host, port = pprof.Port] {
    const std::string address = host + ":" + std::to_string(port);
    app::BootstrapInfo("starting pprof", {{"address", address}});
    auto server = std::make_unique<observability::ProfilingServer>();
    if (Status s = server->Listen(host, port); !s) {
      app::BootstrapError("failed to start pprof",
                          {{"error", s.error().message()}});
      return;
    }
    app::BootstrapInfo("listening",
                       {{"server", "pprof"}, {"addr", server->address()}});
    server->Serve();
  }).detach();
}

// Names keys and variables, never values: a value may be a secret.
void LogConfigWarning(const config::ConfigWarning& warning) {
  std::vector<app::LogAttr> attrs;
  if (!warning.key.empty()) attrs.push_back({"key", warning.key});
  if (!warning.variable.empty()) {
    attrs.push_back({"variable", warning.variable});
  }
  if (!warning.nearest.empty()) attrs.push_back({"nearest", warning.nearest});
  app::BootstrapWarn(warning.message, attrs);
}

int Run(int argc, char** argv) {
  // A new thread inherits the signal mask of the thread that starts it, so a mask set here reaches
  // threads started later, the profiling one included.
  app::BlockTerminationSignals();  // before any thread starts
  std::stop_source root;

  std::vector<std::string_view> args(argv + 1, argv + argc);
  app::CommandLine command_line = app::ParseCommandLine(argv[0], args);
  // This tests for presence, not value: a status of 0 would end the run here as well.
  if (command_line.exit_status) {
    std::fputs(command_line.message.c_str(), stderr);
    return *command_line.exit_status;
  }

  app::SignalWatcher signals;
  // Start-up failures from here on, up to and including Start, leave through this lambda. The stop
  // request reaches whatever already holds a token from `root` before Run's locals are destroyed.
  auto fail = [&root](const Error& error) {
    root.request_stop();
    std::fprintf(stderr, "%s\n", error.message().c_str());
    return 1;
  };

  if (command_line.config_path.empty()) {
    return fail(Error("\"-config\" is a mandatory parameter"));
  }
  app::BootstrapInfo("using config file", {{"path", command_line.config_path}});
  Result<config::LoadedConfig> loaded =
      config::LoadConfig(command_line.config_path);
  if (!loaded) return fail(loaded.error());
  for (const config::ConfigWarning& warning : loaded->warnings) {
    LogConfigWarning(warning);
  }
  auto config =
      std::make_shared<const config::Config>(std::move(loaded->config));

  // getenv returns null for an unset variable, and a string must not be built from null, hence the
  // empty one below.
  const char* version = std::getenv("VERSION");
  app::BootstrapInfo("app version", {{"version", version ? version : ""}});
  app::BootstrapInfo("cpu count",
                     {{"cpu_num", std::to_string(AvailableCpus()), true}});

  if (config->Listen.PPROF.IsEnabled) StartProfiling(config->Listen.PPROF);

  // The variable hides the namespace's name, yet `app::` keeps working because a name before `::`
  // is looked up without regard to variables.
  Result<std::unique_ptr<app::App>> app = app::App::New(root.get_token(), config);
  if (!app) return fail(app.error().Wrap("initializing app"));
  if (Status s = (*app)->Start(); !s) return fail(s.error().Wrap("starting app"));

  std::promise<void> stopped;
  signals.Arm([&](int signal) {
    app::BootstrapInfo("got OS signal",
                       {{"signal", std::string(app::SignalDescription(signal))}});
    (*app)->Close();
    // Close has returned by now. Holders of the token then get one second to react before Run is
    // released.
    root.request_stop();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    stopped.set_value();
  });
  // Run gets past this line only through the handler's set_value, so the locals the handler refers
  // to live at least until then.
  stopped.get_future().wait();

  app::BootstrapInfo("app stopped");
  // The handler has already asked for this; a repeated request has no effect.
  root.request_stop();
  return 0;
}

}  // namespace
}  // namespace cryptoengine

int main(int argc, char** argv) { return cryptoengine::Run(argc, argv); }
