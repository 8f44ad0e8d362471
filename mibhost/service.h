// One attempt at serving: connect to the master, open a session, register the subtree,
// then serve until SIGINT or SIGTERM and close the session.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "mibhost/agentx/session.h"
#include "mibhost/error.h"

namespace mibhost {

inline constexpr const char* kMasterSocket = "/var/agentx/master";
inline constexpr std::chrono::seconds kSessionTimeout{60};
inline constexpr std::chrono::seconds kReconnectInterval{5};
inline constexpr std::chrono::seconds kRestartDelay{5};
// The master's answer to our Close is awaited this long at most, so that shutdown ends even
// while the master is unreachable.
inline constexpr std::chrono::seconds kCloseWait{5};
inline constexpr std::uint8_t kPriority = 127;
// While idle the client's loop wakes this often to tell systemd it is alive (the unit's
// WatchdogSec= is far longer); status lines are sent no more often than this.
inline constexpr std::chrono::seconds kHeartbeat{1};
inline constexpr std::chrono::seconds kNotifyEvery{1};

// The line systemd shows for the service: "registered with snmpd on /var/agentx/master; 12
// requests answered" or "connection to snmpd on ... lost, reconnecting; ...".
std::string statusLine(const agentx::Client::Stats& stats);

// Returns nothing after an orderly shutdown, or why the attempt failed.
std::expected<void, Error> connectAndServe();

}  // namespace mibhost
