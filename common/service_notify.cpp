#include "common/service_notify.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <string>
#include <thread>

namespace common {

void notifyReady() {
  (void)sd_notify(0, "READY=1");
}

void notifyStopping() {
  (void)sd_notify(0, "STOPPING=1");
}

void notifyStatus(std::string_view status) {
  // One line: a line feed would start another assignment.
  std::string message = "STATUS=";
  for (char c : status) message += (c == '\n' || c == '\r') ? ' ' : c;
  (void)sd_notify(0, message.c_str());
}

void notifyWatchdog() {
  (void)sd_notify(0, "WATCHDOG=1");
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
