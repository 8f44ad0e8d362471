#include "mibhost/agentx/session.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mibhost/log.h"

namespace mibhost::agentx {
namespace {

std::expected<int, Error> dial(const std::string& network, const std::string& address) {
  auto fail = [&](const std::string& why) {
    return std::unexpected(Error("dial " + network + " " + address + ": " + why));
  };
  if (network != "unix") return fail("unknown network");
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (address.size() >= sizeof sa.sun_path) return fail("socket path too long");
  std::memcpy(sa.sun_path, address.c_str(), address.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::strerror(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    int err = errno;
    ::close(fd);
    return fail(std::strerror(err));
  }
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

}  // namespace

std::optional<Pdu> answerRequest(Handler& handler, const Pdu& request) {
  Pdu r = responseTo(request);
  switch (request.header.type) {
    case PduType::Get:
      for (const auto& range : request.ranges) r.varbinds.push_back(handler.Get(range.start));
      return r;
    case PduType::GetNext:
      for (const auto& range : request.ranges)
        r.varbinds.push_back(handler.GetNext(range.start, range.include, range.end));
      return r;
    case PduType::GetBulk: {
      // Non-repeaters once each, then the repeaters round by round, each step continuing
      // after the previous answer of its range; we stop early once every repeater is at the
      // end of the view.
      std::size_t n = std::min<std::size_t>(request.nonRepeaters, request.ranges.size());
      for (std::size_t i = 0; i < n; ++i) {
        const auto& range = request.ranges[i];
        r.varbinds.push_back(handler.GetNext(range.start, range.include, range.end));
      }
      std::vector<SearchRange> repeaters(request.ranges.begin() + static_cast<std::ptrdiff_t>(n),
                                         request.ranges.end());
      std::vector<bool> done(repeaters.size(), false);
      for (int rep = 0; rep < request.maxRepetitions && !repeaters.empty(); ++rep) {
        bool any = false;
        for (std::size_t i = 0; i < repeaters.size(); ++i) {
          auto& range = repeaters[i];
          if (done[i]) {
            r.varbinds.push_back(emptyBind(VarType::EndOfMibView, range.start));
            continue;
          }
          VarBind vb = handler.GetNext(range.start, range.include, range.end);
          if (isEnd(vb)) {
            done[i] = true;
          } else {
            range.start = vb.name;
            range.include = false;
            any = true;
          }
          r.varbinds.push_back(std::move(vb));
        }
        if (!any) break;
      }
      return r;
    }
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
    closed_ = true;
  }
  p.reason = reason;
  auto r = client_.request(p, wait);
  if (!r) return std::unexpected(r.error());
  return {};
}

// ---- Client ----

Client::Client(std::string network, std::string address, int fd)
    : network_(std::move(network)), address_(std::move(address)), fd_(fd) {}

std::expected<std::unique_ptr<Client>, Error> Client::connect(const std::string& network,
                                                              const std::string& address) {
  auto fd = dial(network, address);
  if (!fd) return std::unexpected(fd.error());
  std::unique_ptr<Client> c(new Client(network, address, *fd));
  c->start();
  return c;
}

Client::~Client() {
  close();
}

void Client::start() {
  // The main thread alone waits for SIGINT and SIGTERM; ours must never take them.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  receiver_ = std::thread([this] { receiveLoop(); });
  transmitter_ = std::thread([this] { transmitLoop(); });
  dispatcher_ = std::thread([this] { dispatchLoop(); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void Client::close() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ && fd_ < 0) return;
    stopping_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  cv_.notify_all();
  if (receiver_.joinable()) receiver_.join();
  if (transmitter_.joinable()) transmitter_.join();
  if (dispatcher_.joinable()) dispatcher_.join();
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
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

void Client::send(std::vector<std::uint8_t> bytes) {
  {
    std::lock_guard lock(mu_);
    outgoing_.emplace_back(generation_, std::move(bytes));
  }
  cv_.notify_all();
}

std::expected<Pdu, Error> Client::request(Pdu pdu, std::chrono::milliseconds wait) {
  std::uint32_t id;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return std::unexpected(Error("client closed"));
    id = nextPacketId_++;
    pending_[id];
  }
  pdu.header.packetId = id;
  send(encodePdu(pdu));
  std::unique_lock lock(mu_);
  bool answered = cv_.wait_for(lock, wait, [&] { return pending_[id].has_value(); });
  if (!answered) {
    pending_.erase(id);
    return std::unexpected(Error("no response from the master"));
  }
  auto result = std::move(*pending_[id]);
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
    if (s->id_ == id && !s->closed_) return s.get();
  return nullptr;
}

void Client::receiveLoop() {
  for (;;) {
    int fd;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      fd = fd_;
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
      if (pdu->header.type == PduType::Response) {
        std::lock_guard lock(mu_);
        auto it = pending_.find(pdu->header.packetId);
        if (it != pending_.end() && !it->second) {
          it->second = std::move(*pdu);
          cv_.notify_all();
        }
      } else {
        {
          std::lock_guard lock(mu_);
          events_.emplace_back(std::move(*pdu));
        }
        cv_.notify_all();
      }
      continue;
    }
    // A PDU we cannot read leaves the stream out of step; start over on a new connection.
    if (!eof) logf("undecodable PDU from the master: %s", pdu.error().message);
    logf("lost connection - try to re-connect ...");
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
    auto fd = dial(network_, address_);
    if (!fd) {
      logf("try to reconnect: %s", fd.error().message);
      continue;
    }
    {
      std::lock_guard writing(writeMu_);
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(*fd);
        return false;
      }
      ::close(fd_);
      fd_ = *fd;
      ++generation_;
      outgoing_.clear();
      events_.emplace_back(Reconnected{});
    }
    cv_.notify_all();
    return true;
  }
}

void Client::transmitLoop() {
  for (;;) {
    std::vector<std::uint8_t> bytes;
    std::uint64_t gen;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !outgoing_.empty(); });
      if (stopping_ && outgoing_.empty()) return;
      gen = outgoing_.front().first;
      bytes = std::move(outgoing_.front().second);
      outgoing_.pop_front();
    }
    std::lock_guard writing(writeMu_);
    int fd;
    {
      std::lock_guard lock(mu_);
      if (gen != generation_) continue;  // meant for a connection that is gone
      fd = fd_;
    }
    std::size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the receiver sees the loss and reconnects
      off += static_cast<std::size_t>(n);
    }
  }
}

void Client::dispatchLoop() {
  for (;;) {
    Event ev;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !events_.empty(); });
      if (stopping_) return;
      ev = std::move(events_.front());
      events_.pop_front();
    }
    if (std::holds_alternative<Reconnected>(ev)) {
      reopenSessions();
      continue;
    }
    const Pdu& req = std::get<Pdu>(ev);
    Handler* handler = nullptr;
    {
      std::lock_guard lock(mu_);
      if (Session* s = sessionById(req.header.sessionId)) handler = s->handler_;
    }
    if (req.header.type == PduType::Close) {
      // The master ended the session; it is not re-opened unless the connection is lost.
      std::lock_guard lock(mu_);
      if (Session* s = sessionById(req.header.sessionId)) s->closed_ = true;
      continue;
    }
    if (handler == nullptr) continue;
    if (auto answer = answerRequest(*handler, req)) send(encodePdu(*answer));
  }
}

void Client::reopenSessions() {
  std::vector<Session*> sessions;
  {
    std::lock_guard lock(mu_);
    for (auto& s : sessions_)
      if (!s->closed_) sessions.push_back(s.get());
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
      logf("error during reopen session: %s", opened.error().message);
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
        logf("error during reopen session: %s", registered.error().message);
        return;
      }
    }
    logf("successful re-connected");
  }
}

}  // namespace mibhost::agentx
