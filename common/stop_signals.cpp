#include "common/stop_signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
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

namespace {

// Readable once shutdown has begun; never read except by clearStop().
int stopFd() {
  static const int fd = [] {
    int e = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (e < 0) std::abort();  // only when the process is out of descriptors at start-up
    return e;
  }();
  return fd;
}

}  // namespace

void requestStop() {
  std::uint64_t one = 1;
  while (::write(stopFd(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool stopRequested() {
  pollfd p{.fd = stopFd(), .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 0) > 0;
}

void clearStop() {
  std::uint64_t count;
  // EAGAIN only means that no stop was pending.
  [[maybe_unused]] ssize_t n = ::read(stopFd(), &count, sizeof count);
}

WaitResult waitReady(int fd, short events,
                     std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    int timeoutMs = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                               std::chrono::steady_clock::now());
      timeoutMs = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    pollfd p[2] = {{.fd = stopFd(), .events = POLLIN, .revents = 0},
                   {.fd = fd, .events = events, .revents = 0}};
    int n = ::poll(p, 2, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (p[0].revents != 0) return WaitResult::Stopped;
    if (n > 0) return WaitResult::Ready;  // also on errors and hang-ups: the caller finds out
    if (n == 0) return WaitResult::TimedOut;
    return WaitResult::Ready;  // a failed poll: let the caller's own call report the error
  }
}

}  // namespace common
