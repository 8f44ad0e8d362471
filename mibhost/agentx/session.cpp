#include "mibhost/agentx/session.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/interrupted_calls.h"
#include "common/logf.h"
#include "common/program_log.h"
#include "common/stop_signals.h"

namespace mibhost::agentx {
namespace {

std::expected<common::Fd, Error> dialSocket(const std::string& network,
                                            const std::string& address) {
  auto fail = [&](const std::string& why) {
    return std::unexpected(Error("dial " + network + " " + address + ": " + why));
  };
  if (network != "unix") return fail("unknown network");
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (address.size() >= sizeof sa.sun_path) return fail("socket path too long");
  std::memcpy(sa.sun_path, address.c_str(), address.size() + 1);
  common::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(std::strerror(errno));
  if (int err = common::connectSocket(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
      err != 0)
    return fail(std::strerror(err));
  return fd;
}

int msUntil(std::chrono::steady_clock::time_point deadline) {
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

}  // namespace

Client::Client(std::string network, std::string address, common::Fd fd)
    : network_(std::move(network)), address_(std::move(address)), fd_(std::move(fd)) {}

std::expected<Client, Error> Client::dial(const std::string& network, const std::string& address) {
  auto fd = dialSocket(network, address);
  if (!fd) return std::unexpected(fd.error());
  return Client(network, address, std::move(*fd));
}

std::expected<void, Error> Client::run(Handler& handler, const Oid& subtree, std::uint8_t priority,
                                       const Hooks& hooks) {
  register_ = Pdu{};
  register_.header.type = PduType::Register;
  register_.timeout = static_cast<std::uint8_t>(timeout_.count());
  register_.priority = priority;
  register_.subtree = subtree;

  auto nextBeat = Clock::now() + hooks.beatEvery;
  auto beat = [&](Clock::time_point now = Clock::now()) {
    if (!hooks.beat) return;
    hooks.beat();
    nextBeat = now + hooks.beatEvery;
  };
  auto sendOpen = [&] {
    Pdu open;
    open.header.type = PduType::Open;
    open.header.sessionId = sessionId_;  // after a loss, the id of the session re-opened
    open.timeout = static_cast<std::uint8_t>(timeout_.count());
    state_ = State::Open;
    sendRequest(std::move(open));
  };

  sendOpen();
  // Whether the wait just before looked at a stop; requests queued behind others look again.
  bool stopSeen = false;
  for (;;) {
    if (state_ == State::Serve && !requests_.empty()) {
      if (!std::exchange(stopSeen, false) && common::stopRequested()) return {};
      answerNext(handler);
      if (lost_) {
        connectionLost(true);
        beat();
      } else if (const auto now = Clock::now(); hooks.beat && now >= nextBeat) {
        // Requests one after another beat as often as an idle loop, not once each.
        beat(now);
      }
      continue;
    }

    std::optional<Clock::time_point> deadline;
    auto atLatest = [&](Clock::time_point t) {
      if (!deadline || t < *deadline) deadline = t;
    };
    if (awaited_) atLatest(awaitedBy_);
    if (registeredOnce_ && hooks.beat) atLatest(nextBeat);
    if (state_ == State::Reconnect) atLatest(nextDial_);

    const Event event = wait(deadline, true);
    if (event == Event::Stopped) return {};
    if (event == Event::Lost) {
      if (!registeredOnce_) return std::unexpected(Error("connection lost"));
      connectionLost(true);
      continue;
    }
    // A request is answered at once; the beat is looked at after it.
    if (event == Event::Read && state_ == State::Serve && !requests_.empty()) {
      stopSeen = true;
      continue;
    }
    const auto now = Clock::now();
    if (registeredOnce_ && hooks.beat && now >= nextBeat) beat(now);

    switch (state_) {
      case State::Serve:
        break;
      case State::Reconnect: {
        if (now < nextDial_) break;
        auto fd = dialSocket(network_, address_);
        if (!fd) {
          common::logf("try to reconnect: %s", fd.error().message);
          nextDial_ = Clock::now() + reconnectInterval_;
          break;
        }
        fd_ = std::move(*fd);
        ++stats_.reconnects;
        sendOpen();
        break;
      }
      case State::Open:
      case State::Register: {
        if (!reply_ && now < awaitedBy_) break;
        auto reply = takeReply();
        if (!reply) {
          if (!registeredOnce_) return std::unexpected(reply.error());
          // Start over on a new connection, as after a loss.
          common::logf("error during reopen session: %s", reply.error().message);
          connectionLost(false);
          break;
        }
        if (state_ == State::Open) {
          opened_ = true;
          sessionId_ = reply->header.sessionId;
          if (!registeredOnce_) common::logf("Registering OID subtree: %s", oidText(subtree));
          Pdu reg = register_;
          reg.header.sessionId = sessionId_;
          state_ = State::Register;
          sendRequest(std::move(reg));
          break;
        }
        state_ = State::Serve;
        stats_.connected = true;
        if (!registeredOnce_) {
          registeredOnce_ = true;
          if (hooks.registered) hooks.registered();
          nextBeat = Clock::now() + hooks.beatEvery;
        } else {
          common::logf("successful re-connected");
          beat();
        }
        break;
      }
    }
  }
}

std::expected<void, Error> Client::close(std::uint8_t reason, std::chrono::milliseconds wait) {
  if (!fd_ || !opened_) return {};
  Pdu p;
  p.header.type = PduType::Close;
  p.header.sessionId = sessionId_;
  p.reason = reason;
  sendRequest(std::move(p));
  awaitedBy_ = Clock::now() + wait;
  opened_ = false;  // a Close of the master's for it no longer ends the connection
  while (!reply_ && Clock::now() < awaitedBy_) {
    if (this->wait(awaitedBy_, false) == Event::Lost) {
      awaited_.reset();
      return std::unexpected(Error("connection lost"));
    }
    requests_.clear();  // no longer answered
  }
  auto r = takeReply();
  if (!r) return std::unexpected(r.error());
  return {};
}

Client::Event Client::wait(std::optional<Clock::time_point> deadline, bool watchStop) {
  const int fd = fd_ ? fd_.get() : -1;  // a negative descriptor is left out of the poll
  if (watchStop) {
    switch (common::waitReady(fd, POLLIN, deadline)) {
      case common::WaitResult::Stopped:
        return Event::Stopped;
      case common::WaitResult::TimedOut:
        return Event::TimedOut;
      case common::WaitResult::Ready:
        break;
    }
  } else {
    for (;;) {
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      int n = ::poll(&p, 1, deadline ? msUntil(*deadline) : -1);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) return Event::TimedOut;
      break;  // ready, or a failed poll that the read below reports
    }
  }
  if (fd < 0) return Event::TimedOut;
  return readAvailable() ? Event::Read : Event::Lost;
}

bool Client::readAvailable() {
  if (lost_ || !fd_) return false;
  bool ended = false;
  std::uint8_t buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      in_.insert(in_.end(), buf, buf + n);
      // A short read has taken all there was: one read per request, and what comes later
      // wakes the next poll.
      if (static_cast<std::size_t>(n) < sizeof buf) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    ended = true;  // end of stream or a failed read
    break;
  }
  // The whole PDUs read count, even those just before the end of the stream.
  std::size_t used = 0;
  while (!lost_ && in_.size() - used >= kHeaderSize) {
    std::span<const std::uint8_t> rest(in_.data() + used, in_.size() - used);
    auto header = decodeHeader(rest.first(kHeaderSize));
    std::expected<Pdu, Error> pdu = std::unexpected(Error(""));
    if (header) {
      const std::size_t size = kHeaderSize + header->payloadLength;
      if (rest.size() < size) break;
      pdu = decodePdu(rest.first(size));
      used += size;
    } else {
      pdu = std::unexpected(header.error());
    }
    if (!pdu) {
      // A PDU we cannot read leaves the stream out of step; start over on a new connection.
      common::logf("undecodable PDU from the master: %s", pdu.error().message);
      lost_ = true;
    } else if (!take(std::move(*pdu))) {
      lost_ = true;
    }
  }
  in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(used));
  if (ended) lost_ = true;
  return !lost_;
}

bool Client::take(Pdu pdu) {
  switch (pdu.header.type) {
    case PduType::Response:
      if (awaited_ && pdu.header.packetId == *awaited_) reply_ = std::move(pdu);
      return true;
    case PduType::Close:
      // The master ended the session that we serve: start over on a new connection, which
      // re-opens and re-registers it.
      if (opened_ && pdu.header.sessionId == sessionId_) {
        common::logf("session %u closed by the master (reason %d)", pdu.header.sessionId,
                     pdu.reason);
        return false;
      }
      return true;
    default: {
      // snmpd resends a request that takes longer than its agentXTimeout, ids unchanged;
      // one answer serves them all.
      // A copy read after the answer was sent before the master had it: the master numbers
      // every new request afresh.
      const RequestKey key(pdu.header.sessionId, pdu.header.transactionId, pdu.header.packetId);
      auto same = [&](const Pdu& q) {
        return RequestKey(q.header.sessionId, q.header.transactionId, q.header.packetId) == key;
      };
      if (std::find(answered_.begin(), answered_.end(), key) != answered_.end() ||
          std::any_of(requests_.begin(), requests_.end(), same))
        return true;
      requests_.push_back(std::move(pdu));
      return true;
    }
  }
}

void Client::sendRequest(Pdu pdu) {
  pdu.header.packetId = nextPacketId_++;
  awaited_ = pdu.header.packetId;
  awaitedBy_ = Clock::now() + timeout_;
  reply_.reset();
  // A failed write shows as a lost connection at the next read.
  (void)write(pdu);
}

bool Client::write(const Pdu& pdu) {
  const std::vector<std::uint8_t> bytes = encodePdu(pdu);
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd_.get(), bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

void Client::answerNext(Handler& handler) {
  const Pdu request = std::move(requests_.front());
  requests_.pop_front();
  const Header& h = request.header;
  if (h.sessionId != sessionId_) return;  // for a session that is gone
  // Copies of it that the master resends from now on are dropped when read.
  answered_[nextAnswered_] = RequestKey(h.sessionId, h.transactionId, h.packetId);
  nextAnswered_ = (nextAnswered_ + 1) % answered_.size();
  {
    // The request's log lines go out together, after its answer, so that the answer waits
    // for none of them (a wait inside, on a probe or the database, lets them go first).
    common::LineHold lines(common::programLog());
    auto answer = answerRequest(handler, request);
    if (answer) {
      // A master that went away while the request ran: the requests queued behind it are
      // dropped with the connection, unanswered.
      if (write(*answer))
        ++stats_.answered;
      else
        lost_ = true;
    }
  }
  // What the answer did not need to wait for.
  handler.answered();
}

void Client::connectionLost(bool say) {
  if (say) common::logf("lost connection - try to re-connect ...");
  // The requests of the lost connection can no longer be answered.
  fd_.reset();
  in_.clear();
  lost_ = false;
  requests_.clear();
  answered_.fill(std::nullopt);
  awaited_.reset();
  reply_.reset();
  opened_ = false;
  stats_.connected = false;
  state_ = State::Reconnect;
  nextDial_ = Clock::now() + reconnectInterval_;
}

std::expected<Pdu, Error> Client::takeReply() {
  awaited_.reset();
  if (!reply_) return std::unexpected(Error("no response from the master"));
  Pdu r = std::move(*reply_);
  reply_.reset();
  if (r.error != kNoError) return std::unexpected(Error(errorName(r.error)));
  return r;
}

}  // namespace mibhost::agentx
