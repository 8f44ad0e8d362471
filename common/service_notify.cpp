#include "common/service_notify.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>

#include "common/log_health.h"

namespace common {

namespace {

std::mutex statusMu;
std::string lastStatus;

void sendStatus(std::string_view status) {
  // One line: a line feed would start another assignment.
  std::string message = "STATUS=";
  for (char c : status) message += (c == '\n' || c == '\r') ? ' ' : c;
  if (auto trouble = logTrouble()) message += "; " + *trouble;
  (void)sd_notify(0, message.c_str());
}

}  // namespace

void notifyReady() {
  (void)sd_notify(0, "READY=1");
}

void notifyStopping() {
  (void)sd_notify(0, "STOPPING=1");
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
