// The one trap session of hostsentry: a UDP socket connected to the SNMP manager, the seven
// bindings of an alert trap, and delivery with retries, pauses and fresh sessions.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/fd.h"
#include "hostsentry/alert.h"
#include "hostsentry/trap_pdu.h"

namespace hostsentry {

// Binding names, with a leading dot as they are written everywhere.
inline constexpr const char* kSysUpTimeOid = ".1.3.6.1.2.1.1.3.0";
inline constexpr const char* kSnmpTrapOid = ".1.3.6.1.6.3.1.1.4.1.0";
inline constexpr const char* kDeviceIdOid = ".1.3.6.1.4.1.58213.5.8000.1";
inline constexpr const char* kLabelOid = ".1.3.6.1.4.1.58213.5.7000.1";
inline constexpr const char* kValueOid = ".1.3.6.1.4.1.58213.5.7000.2";
inline constexpr const char* kThresholdOid = ".1.3.6.1.4.1.58213.5.7000.3";
inline constexpr const char* kStatusOid = ".1.3.6.1.4.1.58213.5.7000.4";

// Bounds opening a session (name resolution and socket set-up) and each write.
inline constexpr std::chrono::seconds kTrapTimeout{2};

struct TrapSettings {
  std::string target = "127.0.0.1";
  std::int64_t port = 162;
  std::string community = "meadow";
  std::int64_t maxRetries = 5;  // attempts per trap
  std::string deviceId = "tessel";
};

// One resolved address of the manager.
struct ManagerAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;
  std::string text;  // "127.0.0.1:162", "[::1]:162"
};

// The manager's addresses in the resolver's order; `host` is looked up within `timeout`.
// Ports outside 1-65535 are refused rather than cut to 16 bits. One lookup runs at a time:
// a call while an earlier one of the same name is still out waits for that one.
std::expected<std::vector<ManagerAddress>, common::Error> resolveManager(
    const std::string& host, std::int64_t port, std::chrono::milliseconds timeout);

// A UDP socket connected to one address of the manager.
class UdpSocket {
 public:
  static std::expected<UdpSocket, common::Error> open(const ManagerAddress& address,
                                                      std::chrono::milliseconds timeout);

  // Sends one datagram; an error when the kernel refuses it or reports that the manager's
  // port refused it.
  std::expected<void, common::Error> write(std::span<const std::uint8_t> datagram);

  const std::string& peer() const { return peer_; }

 private:
  UdpSocket(common::Fd fd, std::string peer) : fd_(std::move(fd)), peer_(std::move(peer)) {}
  common::Fd fd_;
  std::string peer_;  // the address as text, for the log and error texts
};

// The SNMP client. Owned by the main loop; replaced by every connectTrapSession().
struct TrapSession {
  TrapSettings settings;
  bool created = false;             // connectTrapSession() has run at least once
  std::optional<UdpSocket> socket;  // empty after a failed connectTrapSession()
  std::int32_t lastRequestId = 0;   // the sender numbers its messages from here
  // The address whose socket last failed a send: a name may resolve to addresses of which
  // only some reach the manager (::1 and 127.0.0.1 for a manager on IPv4 only), so the
  // next connectTrapSession() starts with the address after it.
  std::string failedPeer;
  // Traps delivered and dropped since start-up, for the status line.
  std::uint64_t trapsSent = 0;
  std::uint64_t trapsFailed = 0;
  // What delivery is up against now, for the status line: the attempt under way after a
  // failed one ("trap to 127.0.0.1:162 refused, attempt 3 of 5"), then, when every attempt
  // failed, the drop, until a trap goes through. Empty while traps go through.
  std::string trouble;
  // Called whenever `trouble` changes, so that the status is told at once and not only at
  // the end of the cycle.
  std::function<void()> troubleChanged;
  // Set at the start of every cycle: a target given as a name is looked up again before the
  // cycle's first trap.
  bool nameDue = false;
  bool lookupFailing = false;  // the last such lookup failed (said once, not every cycle)

  // Seams for tests: name resolution, the pause between attempts, the clock of binding 1,
  // where the per-trap line goes (standard output).
  std::function<std::expected<std::vector<ManagerAddress>, common::Error>(const std::string& host,
                                                                          std::int64_t port)>
      resolve;
  std::function<void(std::chrono::seconds)> sleep;
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<void(std::string_view)> out;
};

// A session with the real pause, clock and standard output, and a random first request-id.
TrapSession makeTrapSession(TrapSettings settings);

// Makes a new client the session's at once, then opens it on the first address that takes
// a socket, starting after the one that last failed a send; a failure is logged and leaves
// the session without a socket.
std::expected<void, common::Error> connectTrapSession(TrapSession& session);

// A new cycle: a target that is a name is looked up again before the next trap, so that
// traps follow the name to a new address (a send to an address that silently drops it
// never fails, so a failed send alone would never notice).
void startCycle(TrapSession& session);

// When a name lookup is due: moves the session to the name's new address when the one in
// use is no longer among its addresses. A failed lookup keeps the address in use.
void followTargetName(TrapSession& session);

// Closes the socket, if any, and connects again; every call reconnects.
std::expected<void, common::Error> reconnectTrapSession(TrapSession& session);

// Up to maxRetries attempts; after each failed one a pause of 2 x attempt seconds and a
// reconnection.
std::expected<void, common::Error> sendTrapWithRetry(TrapSession& session,
                                                     const std::vector<VarBind>& trap);

// The seven bindings of an alert trap, in order.
std::vector<VarBind> buildTrapBindings(std::chrono::system_clock::time_point now,
                                       const std::string& deviceId, const Alert& alert);

// Builds and delivers one alert trap, then logs the failure or prints the success line.
void sendTrap(TrapSession& session, const Alert& alert);

}  // namespace hostsentry
