// Telling systemd how a daemon is doing (sd_notify): ready, a one-line status, watchdog pings
// and stopping. Outside systemd (no NOTIFY_SOCKET) every call does nothing.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace common {

void notifyReady();
void notifyStopping();
// The line `systemctl status` shows, kept current by the daemon.
void notifyStatus(std::string_view status);
// Sent only from the place that proves the daemon alive (its cycle or event loop).
void notifyWatchdog();
// How often systemd wants a watchdog ping (half its WatchdogSec=), if it wants any.
std::optional<std::chrono::microseconds> watchdogPingInterval();

// Paces the watchdog pings of the one thread that proves a daemon alive. keepAlive() is
// cheap enough to call at every step of its work (a clock read unless a ping is due);
// sleepFor() pings on the way through a pause, so a long pause never trips the watchdog
// while a step that hangs does. Outside systemd both only keep time.
class WatchdogPacer {
 public:
  // Pings at most every watchdogPingInterval() / `divisor` (half of WatchdogSec= / divisor).
  explicit WatchdogPacer(int divisor = 1);
  void keepAlive();
  void sleepFor(std::chrono::steady_clock::duration d);

 private:
  std::optional<std::chrono::steady_clock::duration> every_;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace common
