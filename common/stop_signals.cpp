#include "common/stop_signals.h"

#include <pthread.h>

#include <csignal>
#include <thread>

#include "common/service_notify.h"

namespace common {
namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

StopSignalsBlocked::StopSignalsBlocked() {
  const sigset_t stops = stopSignals();
  pthread_sigmask(SIG_BLOCK, &stops, &old_);
}

StopSignalsBlocked::~StopSignalsBlocked() {
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

int waitForStopSignal() {
  const sigset_t stops = stopSignals();
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  int sig = 0;
  while (sigwait(&stops, &sig) != 0) {
  }
  return sig;
}

void restoreStopSignals() {
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGINT, SIG_DFL);
  const sigset_t stops = stopSignals();
  pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
}

void notifyStoppingOnSignals() {
  const sigset_t stops = stopSignals();
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  std::thread([] {
    const int sig = waitForStopSignal();
    notifyStopping();
    restoreStopSignals();
    std::raise(sig);  // this thread alone has it unblocked: the process ends by the signal
  }).detach();
}

}  // namespace common
