#include "hostsentry/trap_session.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "common/logf.h"

namespace hostsentry {
namespace {

enum class TrapFailure { Refused = 1 };

struct AddrInfoFree {
  void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};

struct Lookup {
  int rc = 0;
  int sysErrno = 0;
  std::vector<ManagerAddress> addresses;
};

std::string addressText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (sa->sa_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  auto* a = reinterpret_cast<const sockaddr_in*>(sa);
  ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, ntohs(a->sin_port));
}

Lookup lookup(const std::string& host, const std::string& service, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = flags | AI_NUMERICSERV;
  addrinfo* raw = nullptr;
  Lookup out;
  out.rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &raw);
  out.sysErrno = errno;
  std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
  for (addrinfo* a = raw; out.rc == 0 && a != nullptr; a = a->ai_next) {
    ManagerAddress x;
    std::memcpy(&x.addr, a->ai_addr, a->ai_addrlen);
    x.len = a->ai_addrlen;
    x.text = addressText(a->ai_addr);
    out.addresses.push_back(std::move(x));
  }
  return out;
}

std::string lookupError(const Lookup& l) {
  return l.rc == EAI_SYSTEM ? std::strerror(l.sysErrno) : ::gai_strerror(l.rc);
}

struct PendingLookup {
  std::string host;
  std::string service;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Lookup result;
};

// getaddrinfo() has no time-out of its own, so a name is looked up on a helper thread that
// we stop waiting for after `timeout`; it finishes on its own and frees what it holds. A
// name server that never answers would leave one such thread per attempt and per cycle, so
// while one is still out for the same name the next call waits for it instead of starting
// another. Only the cycle's thread calls this.
std::expected<std::vector<ManagerAddress>, common::Error> resolve(
    const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
  std::string service = std::to_string(port);
  Lookup numeric = lookup(host, service, AI_NUMERICHOST);
  if (numeric.rc == 0) return numeric.addresses;

  static std::shared_ptr<PendingLookup> pending;
  bool reuse = false;
  if (pending && pending->host == host && pending->service == service) {
    std::lock_guard lock(pending->mu);
    reuse = !pending->done;
  }
  if (!reuse) {
    pending = std::make_shared<PendingLookup>();
    pending->host = host;
    pending->service = service;
    std::thread([shared = pending, host, service] {
      Lookup r = lookup(host, service, 0);
      std::lock_guard lock(shared->mu);
      shared->result = std::move(r);
      shared->done = true;
      shared->cv.notify_all();
    }).detach();
  }
  std::shared_ptr<PendingLookup> mine = pending;
  std::unique_lock lock(mine->mu);
  if (!mine->cv.wait_for(lock, timeout, [&] { return mine->done; }))
    return std::unexpected(common::Error(fmt::format("failed to resolve {}: timed out", host)));
  if (mine->result.rc != 0)
    return std::unexpected(
        common::Error(fmt::format("failed to resolve {}: {}", host, lookupError(mine->result))));
  return mine->result.addresses;
}

common::Error writeError(const std::string& peer, int err) {
  std::string text = fmt::format("write to {}: {}", peer, std::strerror(err));
  if (err == ECONNREFUSED) return common::Error(TrapFailure::Refused, std::move(text));
  return common::Error(std::move(text));
}

bool isNumericAddress(const std::string& host) {
  in6_addr a{};
  return ::inet_pton(AF_INET, host.c_str(), &a) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &a) == 1;
}

std::int32_t nextRequestId(TrapSession& s) {
  // Positive request-ids, wrapping back to 1.
  s.lastRequestId = s.lastRequestId >= INT32_MAX || s.lastRequestId < 0 ? 1 : s.lastRequestId + 1;
  return s.lastRequestId;
}

// One attempt as the trap sender makes it: a write, and when that fails one more write
// with the next request-id before the error is reported.
std::expected<void, common::Error> sendOnce(TrapSession& s, const std::vector<VarBind>& trap) {
  if (!s.created || !s.socket) return std::unexpected(common::Error("no valid SNMP connection"));
  common::Error last;
  for (int write = 0; write < 2; ++write) {
    auto bytes = encodeTrapMessage({s.settings.community, nextRequestId(s), trap});
    if (!bytes) return std::unexpected(bytes.error());
    auto sent = s.socket->write(*bytes);
    if (sent) return {};
    last = sent.error();
  }
  s.failedPeer = s.socket->peer();
  return std::unexpected(last);
}

}  // namespace

std::expected<std::vector<ManagerAddress>, common::Error> resolveManager(
    const std::string& host, std::int64_t port, std::chrono::milliseconds timeout) {
  if (port < 1 || port > 65535)
    return std::unexpected(common::Error(fmt::format("invalid port {}", port)));
  return resolve(host, static_cast<std::uint16_t>(port), timeout);
}

std::expected<UdpSocket, common::Error> UdpSocket::open(const ManagerAddress& address,
                                                        std::chrono::milliseconds timeout) {
  common::Fd fd(::socket(address.addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    timeval tv{};
    tv.tv_sec = secs.count();
    tv.tv_usec = std::chrono::duration_cast<std::chrono::microseconds>(timeout - secs).count();
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.addr), address.len) == 0)
      return UdpSocket(std::move(fd), address.text);
  }
  return std::unexpected(common::Error(
      fmt::format("failed to connect UDP socket to {}: {}", address.text, std::strerror(errno))));
}

std::expected<void, common::Error> UdpSocket::write(std::span<const std::uint8_t> datagram) {
  ssize_t n = ::send(fd_.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL);
  if (n < 0) return std::unexpected(writeError(peer_, errno));
  if (static_cast<std::size_t>(n) != datagram.size())
    return std::unexpected(common::Error(fmt::format("write to {}: short write", peer_)));
  // A connected UDP socket keeps an ICMP port unreachable from the manager's host as a
  // pending error. From a manager on this host it is already there when send() returns, so
  // we collect it now: the refused trap fails, not the next one.
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0)
    return std::unexpected(writeError(peer_, err));
  return {};
}

TrapSession makeTrapSession(TrapSettings settings) {
  TrapSession s;
  s.settings = std::move(settings);
  std::random_device rd;
  s.lastRequestId = static_cast<std::int32_t>(rd() & 0x3FFFFFFF);
  s.resolve = [](const std::string& host, std::int64_t port) {
    return resolveManager(host, port, kTrapTimeout);
  };
  s.sleep = [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };
  s.now = [] { return std::chrono::system_clock::now(); };
  s.out = [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  };
  return s;
}

namespace {

// Opens the session on the first of `addresses` that takes a socket, starting after the one
// that last failed a send.
std::expected<void, common::Error> openOn(TrapSession& session,
                                          const std::vector<ManagerAddress>& addresses) {
  session.socket.reset();
  const TrapSettings& t = session.settings;
  std::size_t n = addresses.size();
  std::size_t first = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (addresses[i].text == session.failedPeer) first = (i + 1) % n;
  std::optional<common::Error> last;
  for (std::size_t k = 0; k < n && !session.socket; ++k) {
    auto socket = UdpSocket::open(addresses[(first + k) % n], kTrapTimeout);
    if (socket)
      session.socket = std::move(*socket);
    else
      last = socket.error();
  }
  if (!session.socket) {
    common::Error e = last.value_or(common::Error(fmt::format("no address for {}", t.target)));
    common::logf("SNMP connection failed: %s", e.message);
    return std::unexpected(e);
  }
  // A name can stand for several addresses: say which one this session uses.
  if (isNumericAddress(t.target))
    common::logLine("Connected to SNMP manager");
  else
    common::logf("Connected to SNMP manager at %s", session.socket->peer());
  return {};
}

// Where a trap goes, for the status line: the address in use, else the settings.
std::string destination(const TrapSession& s) {
  if (s.socket) return s.socket->peer();
  const TrapSettings& t = s.settings;
  if (t.target.find(':') != std::string::npos) return fmt::format("[{}]:{}", t.target, t.port);
  return fmt::format("{}:{}", t.target, t.port);
}

void setTrouble(TrapSession& s, std::string trouble) {
  if (trouble == s.trouble) return;
  s.trouble = std::move(trouble);
  if (s.troubleChanged) s.troubleChanged();
}

}  // namespace

std::expected<void, common::Error> connectTrapSession(TrapSession& session) {
  session.created = true;
  session.socket.reset();
  const TrapSettings& t = session.settings;
  auto addresses = session.resolve(t.target, t.port);
  if (!addresses) {
    common::logf("SNMP connection failed: %s", addresses.error().message);
    return std::unexpected(addresses.error());
  }
  return openOn(session, *addresses);
}

void startCycle(TrapSession& session) {
  session.nameDue = true;
}

void followTargetName(TrapSession& session) {
  if (!session.nameDue) return;
  session.nameDue = false;
  const TrapSettings& t = session.settings;
  // Without a socket the next attempt fails and reconnects, which looks the name up anyway.
  if (!session.created || !session.socket || isNumericAddress(t.target)) return;
  auto addresses = session.resolve(t.target, t.port);
  const std::string& inUse = session.socket->peer();
  if (!addresses) {
    if (!session.lookupFailing)
      common::logf("Cannot look up SNMP manager %s again: %s; traps go on to %s", t.target,
                   addresses.error().message, inUse);
    session.lookupFailing = true;
    return;
  }
  if (session.lookupFailing) common::logf("SNMP manager %s can be looked up again", t.target);
  session.lookupFailing = false;
  if (std::ranges::any_of(*addresses, [&](const ManagerAddress& a) { return a.text == inUse; }))
    return;
  common::logf("SNMP manager %s has moved to %s (was %s), reconnecting", t.target,
               addresses->empty() ? std::string("no address") : addresses->front().text, inUse);
  // A failure is logged and leaves no socket: the next attempt fails and reconnects.
  (void)openOn(session, *addresses);
}

std::expected<void, common::Error> reconnectTrapSession(TrapSession& session) {
  if (session.created && session.socket) {
    common::logLine("SNMP connection might be stale, attempting reconnection...");
    session.socket.reset();
  } else {
    common::logLine("SNMP client not initialized, attempting connection...");
  }
  auto r = connectTrapSession(session);
  if (!r) {
    common::logf("Reconnection failed: %s", r.error().message);
    return r;
  }
  common::logLine("Reconnected to SNMP manager");
  return {};
}

std::expected<void, common::Error> sendTrapWithRetry(TrapSession& session,
                                                     const std::vector<VarBind>& trap) {
  const std::int64_t attempts = session.settings.maxRetries;
  std::optional<common::Error> last;
  for (std::int64_t i = 1; i <= attempts; ++i) {
    const std::string to = destination(session);
    auto sent = sendOnce(session, trap);
    if (sent) return {};
    last = sent.error();
    common::logf("Trap send failed (attempt %d/%d): %s", i, attempts, last->message);
    // The pause and the reconnection below take a while: say so while they last.
    setTrouble(session, last->is(TrapFailure::Refused)
                            ? fmt::format("trap to {} refused, attempt {} of {}", to, i, attempts)
                            : fmt::format("trap to {} failed ({}), attempt {} of {}", to,
                                          last->message, i, attempts));
    session.sleep(std::chrono::seconds(2 * i));
    (void)reconnectTrapSession(session);
  }
  return std::unexpected(
      common::Error("trap sending failed after retries: " + (last ? last->message : "<nil>")));
}

std::vector<VarBind> buildTrapBindings(std::chrono::system_clock::time_point now,
                                       const std::string& deviceId, const Alert& alert) {
  // Binding 1 carries the wall clock in seconds since the epoch (low 32 bits), which is
  // what the managers of these hosts expect, not hundredths of a second since start-up.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return {
      {kSysUpTimeOid, TimeTicks{static_cast<std::uint32_t>(secs & 0xFFFFFFFF)}},
      {kSnmpTrapOid, ObjectId{alert.oid}},
      {kDeviceIdOid, deviceId},
      {kLabelOid, alert.label},
      {kValueOid, alert.valueText},
      {kThresholdOid, alert.thresholdText},
      {kStatusOid, static_cast<std::int32_t>(alert.status)},
  };
}

void sendTrap(TrapSession& session, const Alert& alert) {
  followTargetName(session);
  auto trap = buildTrapBindings(session.now(), session.settings.deviceId, alert);
  auto sent = sendTrapWithRetry(session, trap);
  if (!sent) {
    ++session.trapsFailed;
    common::logf("Failed to send SNMP trap for %s: %s", alert.oid, sent.error().message);
    const std::int64_t attempts = session.settings.maxRetries;
    setTrouble(session, attempts <= 0
                            ? fmt::format("traps are not sent: max_retries is {}", attempts)
                            : fmt::format("last trap dropped after {} attempt{}", attempts,
                                          attempts == 1 ? "" : "s"));
    return;
  }
  ++session.trapsSent;
  setTrouble(session, {});
  session.out(fmt::sprintf("SNMP trap sent for %s: status=%d (%s)\n", alert.oid,
                           static_cast<int>(alert.status), alert.valueText));
}

}  // namespace hostsentry
