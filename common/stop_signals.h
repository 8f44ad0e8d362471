// For daemons that end by SIGTERM or SIGINT themselves, without an orderly stop of their own:
// systemd is told STOPPING=1 first, then the signal's default action ends the process.
#pragma once

namespace common {

// Blocks SIGTERM and SIGINT and takes them on a thread of its own, so that they are answered
// whatever the other threads are waiting for. Call before any other thread starts, so that
// every thread keeps them blocked.
void notifyStoppingOnSignals();

}  // namespace common
