#include "app/signal_watcher.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace cryptoengine::app {
namespace {

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockTerminationSignals() {
  sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string_view SignalDescription(int signal) {
  switch (signal) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "unknown signal";
  }
}

SignalWatcher::SignalWatcher() {
  // Detached: the watcher ends with the process, whichever way it ends.
  std::thread([this] { Watch(); }).detach();
}

void SignalWatcher::Arm(std::function<void(int)> handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void SignalWatcher::Watch() {
  const sigset_t set = TerminationSignals();
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
  std::function<void(int)> handler;
  {
    std::lock_guard lock(mu_);
    handler = std::move(handler_);
  }
  if (!handler) {
    // Not armed yet: end the process as the signal itself would have.
    ::signal(signal, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(signal);
    return;
  }
  handler(signal);
}

}  // namespace cryptoengine::app
