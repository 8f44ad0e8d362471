// Whether the program's log file can be written just now. When it cannot (a full disk, a
// folder made read-only or removed), the daemon goes on with its work, but the loss of its
// lines must not go unsaid: it is told once on standard error, the systemd status carries it
// (service_notify.h appends it to every STATUS= line), and its end is told the same way.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace common {

// What is wrong with the log now ("log /var/log/x.log cannot be written: No space left on
// device"), or nothing while it is written.
std::optional<std::string> logTrouble();

// Called by the log file after every write: `trouble` is the failure, or nothing after a
// write that succeeded. Only a change is told (standard error, then the watcher).
void reportLogWrite(const std::string& path, const std::optional<std::string>& trouble);

// One watcher of changes (the systemd notifier, which sends the status again).
void watchLogTrouble(std::function<void()> changed);

}  // namespace common
