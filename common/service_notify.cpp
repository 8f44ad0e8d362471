#include "common/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "common/log_health.h"

namespace common {

namespace {

// One datagram socket for every notice, opened at the first: sd_notify opens one per
// notice, which a daemon out of descriptors cannot do, and then the status and the watchdog
// pings would stop just when they matter. NOTIFY_SOCKET is read at every notice.
void notify(const char* message) {
  const char* to = std::getenv("NOTIFY_SOCKET");
  if (to == nullptr || (to[0] != '/' && to[0] != '@') || to[1] == '\0') return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::size_t n = std::strlen(to);
  if (n >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, to, n);
  if (to[0] == '@') addr.sun_path[0] = '\0';  // an abstract address
  static const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    (void)sd_notify(0, message);  // a socket of its own, if one can be had now
    return;
  }
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n);
  (void)::sendto(fd, message, std::strlen(message), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&addr), len);
}

std::mutex statusMu;
std::string lastStatus;

void sendStatus(std::string_view status) {
  // One line: a line feed would start another assignment.
  std::string message = "STATUS=";
  for (char c : status) message += (c == '\n' || c == '\r') ? ' ' : c;
  if (auto trouble = logTrouble()) message += "; " + *trouble;
  notify(message.c_str());
}

}  // namespace

void notifyReady() {
  notify("READY=1");
}

void notifyStopping() {
  notify("STOPPING=1");
}

void notifyStatus(std::string_view status) {
  static std::once_flag watching;
  // A log that stops (or starts again) being writable changes the status line at once.
  std::call_once(watching, [] {
    watchLogTrouble([] {
      std::lock_guard lock(statusMu);
      sendStatus(lastStatus);
    });
  });
  std::lock_guard lock(statusMu);
  lastStatus = status;
  sendStatus(lastStatus);
}

void notifyWatchdog() {
  notify("WATCHDOG=1");
}

std::optional<std::chrono::microseconds> watchdogPingInterval() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::microseconds(usec / 2);
}

WatchdogPacer::WatchdogPacer(int divisor) {
  if (auto interval = watchdogPingInterval()) every_ = *interval / std::max(divisor, 1);
}

void WatchdogPacer::keepAlive() {
  if (!every_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_ < *every_) return;
  last_ = now;
  notifyWatchdog();
}

void WatchdogPacer::sleepFor(std::chrono::steady_clock::duration d) {
  const auto until = std::chrono::steady_clock::now() + d;
  for (;;) {
    keepAlive();
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    std::this_thread::sleep_until(every_ ? std::min(until, now + *every_) : until);
  }
}

}  // namespace common
