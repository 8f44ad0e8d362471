#include "rowferry/watchdog.h"

#include "common/service_notify.h"

namespace rowferry {
namespace {

// A quarter of WatchdogSec=: a ping is never more than that late after a shorter step.
common::WatchdogPacer& pacer() {
  static common::WatchdogPacer p(2);
  return p;
}

}  // namespace

void startWatchdog() {
  (void)pacer();
}

void keepAlive() {
  pacer().keepAlive();
}

void pauseAlive(std::chrono::seconds d) {
  pacer().sleepFor(d);
}

}  // namespace rowferry
