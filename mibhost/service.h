// One attempt at serving: connect to the master, open a session, register the subtree,
// then serve until SIGINT or SIGTERM and close the session.
#pragma once

#include <chrono>
#include <expected>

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

// Returns nothing after an orderly shutdown, or why the attempt failed.
std::expected<void, Error> connectAndServe();

}  // namespace mibhost
