// Shutdown reaches the request in progress through one process-wide flag: every blocking wait
// of a request (a probe's child, a database socket) also watches the flag's descriptor and
// gives up once shutdown has begun, so that the process ends within the Close's 5 seconds.
#pragma once

#include <chrono>
#include <optional>

namespace mibhost {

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

}  // namespace mibhost
