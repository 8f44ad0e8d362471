#include "common/stop_signals.h"

#include <pthread.h>

#include <csignal>
#include <thread>

#include "common/service_notify.h"

namespace common {

void notifyStoppingOnSignals() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  std::thread([stops] {
    int sig = 0;
    if (sigwait(&stops, &sig) != 0) return;
    notifyStopping();
    std::signal(sig, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    std::raise(sig);  // this thread alone has it unblocked: the process ends by the signal
  }).detach();
}

}  // namespace common
