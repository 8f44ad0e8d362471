#include "mibhost/agentx/session.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/logf.h"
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
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
    return fail(std::strerror(errno));
  return fd;
}

// Reads exactly n bytes; false on end of stream or error.
bool readFull(int fd, std::uint8_t* buf, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, buf, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

Pdu responseTo(const Pdu& request) {
  Pdu r;
  r.header.type = PduType::Response;
  r.header.sessionId = request.header.sessionId;
  r.header.transactionId = request.header.transactionId;
  r.header.packetId = request.header.packetId;
  return r;
}

bool isEnd(const VarBind& vb) {
  return vb.type == VarType::EndOfMibView;
}

// Bytes of a Response with the given bindings, header included.
std::size_t responseSize(const std::vector<VarBind>& binds) {
  std::size_t size = kHeaderSize + kResponseFixedSize;
  for (const auto& vb : binds) size += encodedSize(vb);
  return size;
}

Pdu tooBig(Pdu r, std::size_t size, std::size_t maxSize, const Oid& first) {
  common::logf("  -> response of %d bytes is over the %d the master accepts: tooBig for %s", size,
               maxSize, oidText(first));
  r.varbinds.clear();
  r.error = kTooBig;
  r.index = 1;
  return r;
}

// The request's ranges as Null bindings, genErr at the range numbered `index` (1-based).
Pdu genErr(const Pdu& request, Pdu r, std::size_t index, const Error& why) {
  common::logf("  -> genErr for %s: %s", oidText(request.ranges[index - 1].start), why.message);
  r.varbinds.clear();
  for (const auto& range : request.ranges)
    r.varbinds.push_back(emptyBind(VarType::Null, range.start));
  r.error = kGenErr;
  r.index = static_cast<std::uint16_t>(index);
  return r;
}

// Non-repeaters once each, then the repeaters round by round, each step continuing after the
// previous answer of its range. Stops early once every repeater is at the end of the view,
// and keeps only the whole rounds that fit in `maxSize`.
Pdu answerBulk(Handler& handler, const Pdu& request, Pdu r, std::size_t maxSize) {
  std::size_t n = std::min<std::size_t>(request.nonRepeaters, request.ranges.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& range = request.ranges[i];
    auto vb = handler.getNext(range.start, range.include, range.end);
    if (!vb) return genErr(request, std::move(r), i + 1, vb.error());
    r.varbinds.push_back(std::move(*vb));
  }
  std::size_t size = responseSize(r.varbinds);
  if (size > maxSize) return tooBig(std::move(r), size, maxSize, request.ranges.front().start);
  std::vector<SearchRange> repeaters(request.ranges.begin() + static_cast<std::ptrdiff_t>(n),
                                     request.ranges.end());
  std::vector<bool> done(repeaters.size(), false);
  int rounds = 0;
  for (int rep = 0; rep < request.maxRepetitions && !repeaters.empty(); ++rep) {
    std::vector<VarBind> round;
    bool any = false;
    for (std::size_t i = 0; i < repeaters.size(); ++i) {
      auto& range = repeaters[i];
      if (done[i]) {
        round.push_back(emptyBind(VarType::EndOfMibView, range.start));
        continue;
      }
      auto answer = handler.getNext(range.start, range.include, range.end);
      if (!answer) return genErr(request, std::move(r), n + i + 1, answer.error());
      VarBind vb = std::move(*answer);
      if (isEnd(vb)) {
        done[i] = true;
      } else {
        range.start = vb.name;
        range.include = false;
        any = true;
      }
      round.push_back(std::move(vb));
    }
    std::size_t roundSize = responseSize(round) - kHeaderSize - kResponseFixedSize;
    if (size + roundSize > maxSize) {
      if (rounds == 0) return tooBig(std::move(r), size + roundSize, maxSize, round.front().name);
      common::logf("  -> GetBulk answer cut to %d repetitions to stay within %d bytes (next: %s)",
                   rounds, maxSize, oidText(round.front().name));
      break;
    }
    size += roundSize;
    ++rounds;
    for (auto& vb : round) r.varbinds.push_back(std::move(vb));
    if (!any) break;
  }
  return r;
}

}  // namespace

std::optional<Pdu> answerRequest(Handler& handler, const Pdu& request, std::size_t maxSize) {
  Pdu r = responseTo(request);
  switch (request.header.type) {
    case PduType::Get:
    case PduType::GetNext: {
      for (std::size_t i = 0; i < request.ranges.size(); ++i) {
        const auto& range = request.ranges[i];
        auto vb = request.header.type == PduType::Get
                      ? handler.get(range.start)
                      : handler.getNext(range.start, range.include, range.end);
        if (!vb) return genErr(request, std::move(r), i + 1, vb.error());
        r.varbinds.push_back(std::move(*vb));
      }
      std::size_t size = responseSize(r.varbinds);
      if (size > maxSize) {
        // Name the binding that crosses the limit.
        std::size_t upTo = kHeaderSize + kResponseFixedSize;
        for (const auto& vb : r.varbinds) {
          upTo += encodedSize(vb);
          if (upTo > maxSize) return tooBig(std::move(r), size, maxSize, vb.name);
        }
      }
      return r;
    }
    case PduType::GetBulk:
      if (request.ranges.empty()) return r;
      return answerBulk(handler, request, std::move(r), maxSize);
    case PduType::TestSet:
      // Nothing here is writable.
      r.error = kNotWritable;
      r.index = 1;
      return r;
    case PduType::CommitSet:
      r.error = kCommitFailed;
      return r;
    case PduType::UndoSet:
      r.error = kUndoFailed;
      return r;
    default:
      return std::nullopt;
  }
}

// ---- Session ----

void Session::setHandler(Handler* handler) {
  std::lock_guard lock(client_.mu_);
  handler_ = handler;
}

std::uint32_t Session::id() const {
  std::lock_guard lock(client_.mu_);
  return id_;
}

std::expected<void, Error> Session::registerSubtree(std::uint8_t priority, const Oid& subtree) {
  Pdu p;
  p.header.type = PduType::Register;
  {
    std::lock_guard lock(client_.mu_);
    p.header.sessionId = id_;
  }
  p.timeout = static_cast<std::uint8_t>(client_.timeout_.count());
  p.priority = priority;
  p.subtree = subtree;
  auto r = client_.request(p, client_.timeout_);
  if (!r) return std::unexpected(r.error());
  std::lock_guard lock(client_.mu_);
  register_ = p;
  return {};
}

std::expected<void, Error> Session::close(std::uint8_t reason, std::chrono::milliseconds wait) {
  Pdu p;
  p.header.type = PduType::Close;
  {
    std::lock_guard lock(client_.mu_);
    p.header.sessionId = id_;
    closedByUs_ = true;
  }
  p.reason = reason;
  auto r = client_.request(p, wait);
  if (!r) return std::unexpected(r.error());
  return {};
}

// ---- Client ----

Client::Client(std::string network, std::string address, common::Fd fd)
    : network_(std::move(network)), address_(std::move(address)), fd_(std::move(fd)) {}

std::expected<std::unique_ptr<Client>, Error> Client::dial(const std::string& network,
                                                           const std::string& address) {
  auto fd = dialSocket(network, address);
  if (!fd) return std::unexpected(fd.error());
  std::unique_ptr<Client> c(new Client(network, address, std::move(*fd)));
  c->start();
  return c;
}

Client::~Client() {
  close();
}

void Client::start() {
  // The main thread alone waits for SIGINT and SIGTERM; ours must never take them.
  common::StopSignalsBlocked blocked;
  receiver_ = std::thread([this] { receiveLoop(); });
  dispatcher_ = std::thread([this] { dispatchLoop(); });
}

void Client::close() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ && !fd_) return;
    stopping_ = true;
    if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
  }
  cv_.notify_all();
  if (receiver_.joinable()) receiver_.join();
  if (dispatcher_.joinable()) dispatcher_.join();
  std::lock_guard lock(mu_);
  fd_.reset();
}

std::expected<Session*, Error> Client::openSession() {
  Pdu p;
  p.header.type = PduType::Open;
  p.timeout = static_cast<std::uint8_t>(timeout_.count());
  auto r = request(p, timeout_);
  if (!r) return std::unexpected(r.error());
  std::lock_guard lock(mu_);
  sessions_.push_back(std::unique_ptr<Session>(new Session(*this)));
  Session* s = sessions_.back().get();
  s->id_ = r->header.sessionId;
  s->open_ = p;
  return s;
}

void Client::write(const std::vector<std::uint8_t>& bytes, std::uint64_t connection) {
  std::lock_guard writing(writeMu_);
  int fd;
  {
    std::lock_guard lock(mu_);
    if (connection != connection_ || !fd_) return;  // meant for a connection that is gone
    fd = fd_.get();
  }
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the receiver sees the loss and reconnects
    off += static_cast<std::size_t>(n);
  }
}

std::expected<Pdu, Error> Client::request(Pdu pdu, std::chrono::milliseconds wait) {
  std::uint64_t connection;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return std::unexpected(Error("client closed"));
    pdu.header.packetId = nextPacketId_++;
    pending_[pdu.header.packetId];
    connection = connection_;
  }
  const std::uint32_t id = pdu.header.packetId;
  write(encodePdu(pdu), connection);
  std::unique_lock lock(mu_);
  bool answered = cv_.wait_for(lock, wait, [&] { return pending_[id].has_value(); });
  auto result =
      answered ? std::move(*pending_[id]) : std::unexpected(Error("no response from the master"));
  pending_.erase(id);
  if (!result) return std::unexpected(result.error());
  if (result->error != kNoError) return std::unexpected(Error(errorName(result->error)));
  return result;
}

void Client::failPending(const std::string& why) {
  std::lock_guard lock(mu_);
  for (auto& [id, slot] : pending_)
    if (!slot) slot = std::unexpected(Error(why));
  cv_.notify_all();
}

Session* Client::sessionById(std::uint32_t id) {
  for (auto& s : sessions_)
    if (s->id_ == id && !s->closedByUs_) return s.get();
  return nullptr;
}

bool Client::isDuplicate(const RequestKey& key) const {
  if (inProgress_ == key) return true;
  for (const auto& q : requests_)
    if (RequestKey(q.pdu.header.sessionId, q.pdu.header.transactionId, q.pdu.header.packetId) ==
        key)
      return true;
  return false;
}

void Client::received(Pdu pdu) {
  std::lock_guard lock(mu_);
  switch (pdu.header.type) {
    case PduType::Response: {
      auto it = pending_.find(pdu.header.packetId);
      if (it != pending_.end() && !it->second) {
        it->second = std::move(pdu);
        cv_.notify_all();
      }
      return;
    }
    case PduType::Close:
      // The master ended a session that we still serve: start over on a new connection,
      // which re-opens and re-registers it.
      if (sessionById(pdu.header.sessionId) != nullptr) {
        common::logf("session %u closed by the master (reason %d)", pdu.header.sessionId,
                     pdu.reason);
        ::shutdown(fd_.get(), SHUT_RDWR);
      }
      return;
    default: {
      // snmpd resends a request that takes longer than its agentXTimeout, ids unchanged;
      // one answer serves them all.
      RequestKey key(pdu.header.sessionId, pdu.header.transactionId, pdu.header.packetId);
      if (isDuplicate(key)) return;
      requests_.push_back({std::move(pdu), connection_});
      cv_.notify_all();
    }
  }
}

void Client::receiveLoop() {
  for (;;) {
    int fd;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      fd = fd_.get();
    }
    std::vector<std::uint8_t> buf(kHeaderSize);
    std::expected<Pdu, Error> pdu = std::unexpected(Error(""));
    bool eof = !readFull(fd, buf.data(), kHeaderSize);
    if (!eof) {
      auto header = decodeHeader(buf);
      if (!header) {
        pdu = std::unexpected(header.error());
      } else {
        buf.resize(kHeaderSize + header->payloadLength);
        eof = !readFull(fd, buf.data() + kHeaderSize, header->payloadLength);
        if (!eof) pdu = decodePdu(buf);
      }
    }
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    if (!eof && pdu) {
      received(std::move(*pdu));
      continue;
    }
    // A PDU we cannot read leaves the stream out of step; start over on a new connection.
    if (!eof) common::logf("undecodable PDU from the master: %s", pdu.error().message);
    common::logf("lost connection - try to re-connect ...");
    {
      // Requests of the lost connection can no longer be answered; neither they nor the
      // re-open after the reconnect should wait for one another.
      std::lock_guard lock(mu_);
      requests_.clear();
      connected_ = false;
    }
    failPending("connection lost");
    if (!reconnect()) return;
  }
}

bool Client::reconnect() {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (cv_.wait_for(lock, reconnectInterval_, [&] { return stopping_; })) return false;
    }
    auto fd = dialSocket(network_, address_);
    if (!fd) {
      common::logf("try to reconnect: %s", fd.error().message);
      continue;
    }
    {
      std::lock_guard writing(writeMu_);
      std::lock_guard lock(mu_);
      if (stopping_) return false;
      fd_ = std::move(*fd);
      ++connection_;
      ++reconnects_;
      reopenDue_ = true;
    }
    cv_.notify_all();
    return true;
  }
}

Client::Stats Client::stats() const {
  std::lock_guard lock(mu_);
  return {.connected = connected_, .answered = answered_, .reconnects = reconnects_};
}

void Client::setHeartbeat(std::chrono::milliseconds every, std::function<void()> beat) {
  {
    std::lock_guard lock(mu_);
    beatEvery_ = every;
    beat_ = std::move(beat);
  }
  cv_.notify_all();  // the dispatcher's wait takes the new interval
}

void Client::dispatchLoop() {
  for (;;) {
    Queued next;
    Handler* handler = nullptr;
    std::function<void()> beat;
    {
      std::unique_lock lock(mu_);
      auto due = [&] { return stopping_ || reopenDue_ || !requests_.empty(); };
      // With a heartbeat the wait wakes on a timer, so that an idle dispatcher still beats;
      // a heartbeat set during an untimed wait starts the timed one.
      bool woken = true;
      if (beat_) {
        woken = cv_.wait_for(lock, beatEvery_, due);
      } else {
        cv_.wait(lock, [&] { return due() || beat_; });
        if (!due()) continue;
      }
      if (stopping_) return;
      beat = beat_;
      if (!woken) {
        lock.unlock();
        beat();
        continue;
      }
      if (reopenDue_) {
        reopenDue_ = false;
        lock.unlock();
        reopenSessions();
        if (beat) beat();
        continue;
      }
      next = std::move(requests_.front());
      requests_.pop_front();
      const Header& h = next.pdu.header;
      inProgress_ = RequestKey(h.sessionId, h.transactionId, h.packetId);
      if (Session* s = sessionById(h.sessionId)) handler = s->handler_;
    }
    bool answered = false;
    if (handler != nullptr) {
      if (auto answer = answerRequest(*handler, next.pdu)) {
        write(encodePdu(*answer), next.connection);
        answered = true;
      }
    }
    {
      std::lock_guard lock(mu_);
      inProgress_.reset();
      if (answered) ++answered_;
    }
    if (beat) beat();
  }
}

void Client::reopenSessions() {
  std::vector<Session*> sessions;
  {
    std::lock_guard lock(mu_);
    for (auto& s : sessions_)
      if (!s->closedByUs_) sessions.push_back(s.get());
  }
  for (Session* s : sessions) {
    Pdu open;
    std::optional<Pdu> reg;
    {
      std::lock_guard lock(mu_);
      open = s->open_;
      open.header.sessionId = s->id_;
      reg = s->register_;
    }
    auto opened = request(open, timeout_);
    if (!opened) {
      common::logf("error during reopen session: %s", opened.error().message);
      return;
    }
    {
      std::lock_guard lock(mu_);
      s->id_ = opened->header.sessionId;
    }
    if (reg) {
      reg->header.sessionId = opened->header.sessionId;
      auto registered = request(*reg, timeout_);
      if (!registered) {
        common::logf("error during reopen session: %s", registered.error().message);
        return;
      }
    }
    common::logf("successful re-connected");
  }
  std::lock_guard lock(mu_);
  connected_ = true;
}

}  // namespace mibhost::agentx
