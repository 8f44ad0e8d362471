/*
 * Turns TCP keepalive on for one socket and gives libpq the same figures as keywords. On Windows,
 * one WSAIoctl sets the switch and both times in milliseconds. Elsewhere, five setsockopt calls
 * run in a row, and the first failure is returned with the option's name and the strerror text.
 */
#include "common/tcp_keepalive.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
// mstcpip.h needs the types winsock2.h brings.
#include <mstcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace common {

namespace {

#ifndef _WIN32
// Sets one int-valued option; the failure reads "set <what>: <strerror>".
std::expected<void, Error> setIntOption(int fd, int level, int name, int value, const char* what) {
  if (setsockopt(fd, level, name, &value, sizeof value) != 0)
    return std::unexpected(Error(std::string("set ") + what + ": " + std::strerror(errno)));
  return {};
}
#endif

}  // namespace

std::expected<void, Error> enableKeepalive(NativeSocket socket, KeepaliveTimes times) {
#ifdef _WIN32
  // One call sets the switch and both times; Windows counts ten probes and offers no
  // count of its own before Windows 10, so the interval is cut to keep the same deadline.
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<ULONG>(times.idle.count() * 1000);
  // With the defaults (interval 10 s, 3 probes) this gives 10*1000*3/10 = 3000 ms, so ten probes 3
  // s apart last 30 s, as three 10 s apart would. max() keeps a probe count of 0 or less from
  // zeroing the interval.
  values.keepaliveinterval =
      static_cast<ULONG>(times.interval.count() * 1000 * std::max(times.probes, 1) / 10);
  DWORD returned = 0;
  if (WSAIoctl(static_cast<SOCKET>(socket), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0,
               &returned, nullptr, nullptr) != 0)
    return std::unexpected(Error("set keepalive: error " + std::to_string(WSAGetLastError())));
  return {};
#else
  const auto seconds = [](std::chrono::seconds s) { return static_cast<int>(s.count()); };
  // Each step returns at its first failure, so options set before it stay set on the socket.
  if (auto r = setIntOption(socket, SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"); !r) return r;
  if (auto r = setIntOption(socket, IPPROTO_TCP, TCP_KEEPIDLE, seconds(times.idle), "TCP_KEEPIDLE");
      !r)
    return r;
  if (auto r = setIntOption(socket, IPPROTO_TCP, TCP_KEEPINTVL, seconds(times.interval),
                            "TCP_KEEPINTVL");
      !r)
    return r;
  if (auto r = setIntOption(socket, IPPROTO_TCP, TCP_KEEPCNT, times.probes, "TCP_KEEPCNT"); !r)
    return r;
  // TCP_USER_TIMEOUT is in milliseconds: with the defaults, (30 + 10*3) s gives 60000.
  return setIntOption(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, seconds(times.deadPeerAfter()) * 1000,
                      "TCP_USER_TIMEOUT");
#endif
}

// tcp_user_timeout is in milliseconds and the other times are in seconds, so the defaults give
// "30", "10", "3" and "60000".
std::vector<std::pair<std::string, std::string>> libpqKeepaliveParams(KeepaliveTimes times) {
  return {
      {"keepalives", "1"},
      {"keepalives_idle", std::to_string(times.idle.count())},
      {"keepalives_interval", std::to_string(times.interval.count())},
      {"keepalives_count", std::to_string(times.probes)},
      {"tcp_user_timeout", std::to_string(times.deadPeerAfter().count() * 1000)},
  };
}

}  // namespace common
