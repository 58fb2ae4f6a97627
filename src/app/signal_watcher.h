// Termination signals (SIGINT, SIGTERM) handled on a thread of their own.
//
// BlockTerminationSignals() must run in main before any other thread exists,
// so that every thread inherits the block and only the watcher sees them.
// Until Arm, a signal ends the process as its default action would. After
// Arm, the first signal runs the handler on the watcher thread; any later
// signal stays pending and is ignored, so a second signal cannot cut a
// graceful shutdown short.
#ifndef CRYPTO_ENGINE_APP_SIGNAL_WATCHER_H_
#define CRYPTO_ENGINE_APP_SIGNAL_WATCHER_H_

#include <functional>
#include <mutex>
#include <string_view>

namespace cryptoengine::app {

void BlockTerminationSignals();

// The conventional description: "interrupt" for SIGINT, "terminated" for
// SIGTERM.
std::string_view SignalDescription(int signal);

class SignalWatcher {
 public:
  // Starts watching. The watcher thread lives until the process ends.
  SignalWatcher();

  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // From now on the first signal calls `handler(signal)`.
  void Arm(std::function<void(int)> handler);

 private:
  void Watch();

  std::mutex mu_;
  std::function<void(int)> handler_;  // guarded by mu_
};

}  // namespace cryptoengine::app

#endif  // CRYPTO_ENGINE_APP_SIGNAL_WATCHER_H_
