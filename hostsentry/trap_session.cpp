#include "hostsentry/trap_session.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "hostsentry/log.h"

namespace hostsentry {
namespace {

struct Address {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = 0;
};

struct AddrInfoFree {
  void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};

struct Lookup {
  int rc = 0;
  int sysErrno = 0;
  std::vector<Address> addresses;
};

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
    Address x;
    std::memcpy(&x.addr, a->ai_addr, a->ai_addrlen);
    x.len = a->ai_addrlen;
    x.family = a->ai_family;
    out.addresses.push_back(x);
  }
  return out;
}

std::string lookupError(const Lookup& l) {
  return l.rc == EAI_SYSTEM ? std::strerror(l.sysErrno) : ::gai_strerror(l.rc);
}

// getaddrinfo() has no time-out of its own, so a name is looked up on a helper thread that
// we stop waiting for after `timeout`; it finishes on its own and frees what it holds.
std::expected<std::vector<Address>, Error> resolve(const std::string& host, std::uint16_t port,
                                                   std::chrono::milliseconds timeout) {
  std::string service = std::to_string(port);
  Lookup numeric = lookup(host, service, AI_NUMERICHOST);
  if (numeric.rc == 0) return numeric.addresses;

  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Lookup result;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, host, service] {
    Lookup r = lookup(host, service, 0);
    std::lock_guard lock(shared->mu);
    shared->result = std::move(r);
    shared->done = true;
    shared->cv.notify_all();
  }).detach();
  std::unique_lock lock(shared->mu);
  if (!shared->cv.wait_for(lock, timeout, [&] { return shared->done; }))
    return std::unexpected(Error(fmt::format("failed to resolve {}: timed out", host)));
  if (shared->result.rc != 0)
    return std::unexpected(
        Error(fmt::format("failed to resolve {}: {}", host, lookupError(shared->result))));
  return shared->result.addresses;
}

std::int32_t nextRequestId(TrapSession& s) {
  // Positive request-ids, wrapping back to 1.
  s.lastRequestId = s.lastRequestId >= INT32_MAX || s.lastRequestId < 0 ? 1 : s.lastRequestId + 1;
  return s.lastRequestId;
}

// One attempt as the trap sender makes it: a write, and when that fails one more write
// with the next request-id before the error is reported.
std::expected<void, Error> sendOnce(TrapSession& s, const std::vector<VarBind>& trap) {
  if (!s.created || !s.socket) return std::unexpected(Error("no valid SNMP connection"));
  Error last;
  for (int write = 0; write < 2; ++write) {
    auto bytes = encodeTrapMessage({s.settings.community, nextRequestId(s), trap});
    if (!bytes) return std::unexpected(bytes.error());
    auto sent = s.socket->write(*bytes);
    if (sent) return {};
    last = sent.error();
  }
  return std::unexpected(last);
}

}  // namespace

std::expected<UdpSocket, Error> UdpSocket::open(const std::string& host, std::int64_t port,
                                                std::chrono::milliseconds timeout) {
  if (port < 1 || port > 65535) return std::unexpected(Error(fmt::format("invalid port {}", port)));
  std::string peer = fmt::format("{}:{}", host, port);
  auto addresses = resolve(host, static_cast<std::uint16_t>(port), timeout);
  if (!addresses) return std::unexpected(addresses.error());
  int lastErrno = EADDRNOTAVAIL;
  for (const Address& a : *addresses) {
    Fd fd(::socket(a.family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) {
      lastErrno = errno;
      continue;
    }
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    timeval tv{};
    tv.tv_sec = secs.count();
    tv.tv_usec = std::chrono::duration_cast<std::chrono::microseconds>(timeout - secs).count();
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.addr), a.len) != 0) {
      lastErrno = errno;
      continue;
    }
    return UdpSocket(std::move(fd), peer);
  }
  return std::unexpected(
      Error(fmt::format("failed to connect UDP socket to {}: {}", peer, std::strerror(lastErrno))));
}

std::expected<void, Error> UdpSocket::write(std::span<const std::uint8_t> datagram) {
  ssize_t n = ::send(fd_.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL);
  if (n < 0)
    return std::unexpected(Error(fmt::format("write to {}: {}", peer_, std::strerror(errno))));
  if (static_cast<std::size_t>(n) != datagram.size())
    return std::unexpected(Error(fmt::format("write to {}: short write", peer_)));
  // A connected UDP socket keeps an ICMP port unreachable from the manager's host as a
  // pending error. From a manager on this host it is already there when send() returns, so
  // we collect it now: the refused trap fails, not the next one.
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0)
    return std::unexpected(Error(fmt::format("write to {}: {}", peer_, std::strerror(err))));
  return {};
}

TrapSession makeTrapSession(TrapSettings settings) {
  TrapSession s;
  s.settings = std::move(settings);
  std::random_device rd;
  s.lastRequestId = static_cast<std::int32_t>(rd() & 0x3FFFFFFF);
  s.sleep = [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };
  s.now = [] { return std::chrono::system_clock::now(); };
  s.out = [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  };
  return s;
}

std::expected<void, Error> connect(TrapSession& session) {
  session.created = true;
  session.socket.reset();
  auto socket = UdpSocket::open(session.settings.target, session.settings.port, kTrapTimeout);
  if (!socket) {
    logf("SNMP connection failed: %s", socket.error().message);
    return std::unexpected(socket.error());
  }
  session.socket = std::move(*socket);
  logLine("Connected to SNMP manager");
  return {};
}

std::expected<void, Error> reconnectIfNeeded(TrapSession& session) {
  if (session.created && session.socket) {
    logLine("SNMP connection might be stale, attempting reconnection...");
    session.socket.reset();
  } else {
    logLine("SNMP client not initialized, attempting connection...");
  }
  auto r = connect(session);
  if (!r) {
    logf("Reconnection failed: %s", r.error().message);
    return r;
  }
  logLine("Reconnected to SNMP manager");
  return {};
}

std::expected<void, Error> sendTrapWithRetry(TrapSession& session,
                                             const std::vector<VarBind>& trap) {
  const std::int64_t attempts = session.settings.maxRetries;
  std::optional<Error> last;
  for (std::int64_t i = 1; i <= attempts; ++i) {
    auto sent = sendOnce(session, trap);
    if (sent) return {};
    last = sent.error();
    logf("Trap send failed (attempt %d/%d): %s", i, attempts, last->message);
    session.sleep(std::chrono::seconds(2 * i));
    (void)reconnectIfNeeded(session);
  }
  return std::unexpected(
      Error("trap sending failed after retries: " + (last ? last->message : "<nil>")));
}

std::vector<VarBind> buildTrapBindings(std::chrono::system_clock::time_point now,
                                       const std::string& deviceId, const std::string& trapOID,
                                       const std::string& label, const std::string& value,
                                       const std::string& threshold, int status) {
  // Binding 1 carries the wall clock in seconds since the epoch (low 32 bits), which is
  // what the managers of these hosts expect, not hundredths of a second since start-up.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return {
      {kSysUpTimeOid, TimeTicks{static_cast<std::uint32_t>(secs & 0xFFFFFFFF)}},
      {kSnmpTrapOid, ObjectId{trapOID}},
      {kDeviceIdOid, deviceId},
      {kLabelOid, label},
      {kValueOid, value},
      {kThresholdOid, threshold},
      {kStatusOid, static_cast<std::int32_t>(status)},
  };
}

void sendTrap(TrapSession& session, const std::string& trapOID, const std::string& label,
              const std::string& value, const std::string& threshold, int status) {
  auto trap = buildTrapBindings(session.now(), session.settings.deviceId, trapOID, label, value,
                                threshold, status);
  auto sent = sendTrapWithRetry(session, trap);
  if (!sent) {
    logf("Failed to send SNMP trap for %s: %s", trapOID, sent.error().message);
    return;
  }
  session.out(fmt::sprintf("SNMP trap sent for %s: status=%d (%s)\n", trapOID, status, value));
}

}  // namespace hostsentry
