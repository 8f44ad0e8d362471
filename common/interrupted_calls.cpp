#include "common/interrupted_calls.h"

#ifndef _WIN32
#include <poll.h>
#include <signal.h>

#include <cerrno>
#endif

namespace common {

#ifdef _WIN32

void resumeCallsInterruptedBy(int) {}

#else

void resumeCallsInterruptedBy(int sig) {
  struct sigaction current {};
  if (::sigaction(sig, nullptr, &current) != 0) return;
  if (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN) return;
  current.sa_flags |= SA_RESTART;
  ::sigaction(sig, &current, nullptr);
}

int connectSocket(int fd, const sockaddr* to, socklen_t length) {
  for (;;) {
    if (::connect(fd, to, length) == 0 || errno == EISCONN) return 0;
    // EINTR: a TCP connect carries on, and asking again says how far it got (EALREADY); a
    // local one was dropped, and asking again starts it anew.
    if (errno == EINTR) continue;
    if (errno != EALREADY && errno != EINPROGRESS) return errno;
    pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return errno;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    if (err != 0) return err;
  }
}

#endif

}  // namespace common
