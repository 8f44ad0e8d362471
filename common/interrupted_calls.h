// Signals we catch (SIGHUP for a certificate reload, SIGINT and SIGTERM for an orderly stop,
// through Boost.Asio's signal_set) reach whichever thread the kernel picks. Without
// SA_RESTART, a blocking call on that thread fails with EINTR: a connect, a log line's write
// to journald's pipe. The two pieces below keep such a signal from failing anything.
#pragma once

#ifndef _WIN32
#include <sys/socket.h>
#endif

namespace common {

// Makes the calls that `sig`'s handler interrupts resume afterwards (SA_RESTART), as they do
// for a signal that has no handler. Call once the handler is installed. Nothing on Windows.
void resumeCallsInterruptedBy(int sig);

#ifndef _WIN32
// connect(2) on a blocking socket, unharmed by a signal: an interrupted TCP connect goes on
// in the background, so it is waited for; one on a local socket starts again. 0, or the
// errno of the failure.
int connectSocket(int fd, const sockaddr* to, socklen_t length);
#endif

}  // namespace common
