// How every outbound TCP link of the suite notices a peer that vanished without a reset (a
// host switched off, a cut cable, a firewall that drops): TCP keepalive with short times,
// and on Linux TCP_USER_TIMEOUT, so that data left unacknowledged fails the socket too.
// With the defaults a silent peer is found within about a minute (30 s idle, then 3 probes
// 10 s apart), even on a protocol without a heart-beat of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace common {

struct KeepaliveTimes {
  std::chrono::seconds idle{30};      // quiet time before the first probe
  std::chrono::seconds interval{10};  // between unanswered probes
  int probes = 3;                     // unanswered probes before the link is dropped

  // idle + interval * probes: also the longest time sent data may stay unacknowledged.
  std::chrono::seconds deadPeerAfter() const { return idle + interval * probes; }
};

#ifdef _WIN32
using NativeSocket = std::uintptr_t;  // SOCKET
#else
using NativeSocket = int;
#endif

// Turns keepalive on for a connected (or connecting) socket with `times`.
std::expected<void, Error> enableKeepalive(NativeSocket socket, KeepaliveTimes times = {});

// The same figures as libpq connection keywords (keepalives, keepalives_idle,
// keepalives_interval, keepalives_count, tcp_user_timeout), to pass with the others to
// PQconnectdbParams. libpq ignores them on a Unix-domain socket.
std::vector<std::pair<std::string, std::string>> libpqKeepaliveParams(KeepaliveTimes times = {});

}  // namespace common
