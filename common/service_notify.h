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

}  // namespace common
