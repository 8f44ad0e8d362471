// systemd's watchdog for the cycle thread. The cycle is the only thing that proves rowferry
// alive, so only the cycle thread calls these, at every step of its work: each connection
// check, each batch, each row and each file copy, and through the pause. A ping is sent when
// a quarter of WatchdogSec= has passed since the last one, so a batch of any size or a long
// interval_seconds never trips the watchdog while a single statement, connection attempt or
// file copy that hangs longer than WatchdogSec= does.
#pragma once

#include <chrono>

namespace rowferry {

// Reads whether and how often systemd wants pings; call once before the first keepAlive.
void startWatchdog();
// Pings when one is due; costs a clock read otherwise.
void keepAlive();
// Sleeps `d`, pinging on the way when pings are wanted.
void pauseAlive(std::chrono::seconds d);

}  // namespace rowferry
