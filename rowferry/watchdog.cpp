#include "rowferry/watchdog.h"

#include <optional>
#include <thread>

#include "common/service_notify.h"

namespace rowferry {
namespace {

// Half of systemd's half: a ping is never more than WatchdogSec / 4 late after a step
// shorter than that.
std::optional<std::chrono::steady_clock::duration> every;
std::chrono::steady_clock::time_point last;

}  // namespace

void startWatchdog() {
  if (auto half = common::watchdogPingInterval()) every = *half / 2;
}

void keepAlive() {
  if (!every) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - last < *every) return;
  last = now;
  common::notifyWatchdog();
}

void pauseAlive(std::chrono::seconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  for (;;) {
    keepAlive();
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    std::this_thread::sleep_until(every ? std::min(until, now + *every) : until);
  }
}

}  // namespace rowferry
