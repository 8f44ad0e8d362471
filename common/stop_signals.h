// SIGTERM and SIGINT, the two signals that stop a daemon: taken by a thread that waits for
// them (sigwait) while every other thread keeps them blocked. Once a stop is taken, it
// reaches every wait of the process through one process-wide flag: a wait that also watches
// the flag's descriptor gives up as soon as the stop is requested.
#pragma once

#include <chrono>
#include <csignal>
#include <optional>

namespace common {

// While one lives, the calling thread blocks SIGTERM and SIGINT; threads started meanwhile
// keep them blocked for good, so that they never take a stop meant for the waiting thread.
class StopSignalsBlocked {
 public:
  StopSignalsBlocked();
  ~StopSignalsBlocked();
  StopSignalsBlocked(const StopSignalsBlocked&) = delete;
  StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

 private:
  sigset_t old_;  // the thread's mask before
};

// Blocks SIGTERM and SIGINT in the calling thread and waits for the first of them; returns
// its number. Until restoreStopSignals(), another one stays pending.
int waitForStopSignal();

// From now on SIGTERM and SIGINT take their default action (ending the process) in the
// calling thread, which unblocks them.
void restoreStopSignals();

// For daemons that end by SIGTERM or SIGINT themselves, without an orderly stop of their own:
// a thread of its own takes the signal, tells systemd STOPPING=1, then lets the signal's
// default action end the process. Call before any other thread starts, so that every thread
// keeps the signals blocked.
void notifyStoppingOnSignals();

// From now on every wait below ends at once with Stopped.
void requestStop();
bool stopRequested();
// Undoes requestStop(), for tests.
void clearStop();

enum class WaitResult { Ready, Stopped, TimedOut };

// Waits until `fd` is ready for `events` (poll(2) flags), shutdown begins, or `deadline`
// passes (no deadline: wait without limit).
WaitResult waitReady(int fd, short events,
                     std::optional<std::chrono::steady_clock::time_point> deadline = {});

}  // namespace common
