#include "brokerdrain/stomp/client.h"

#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <map>
#include <set>
#include <thread>

namespace brokerdrain::stomp {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Far above any message we expect, yet a bound on what a broker can make us hold.
constexpr std::size_t kMaxFrameBytes = 64u << 20;

std::atomic<std::uint64_t> nextId{0};

std::string newId(std::string_view kind) {
  return std::string(kind) + "-" + std::to_string(++nextId);
}

std::expected<std::pair<long, long>, Error> parseHeartBeat(const std::string* header) {
  if (!header) return std::pair<long, long>{0, 0};
  std::size_t comma = header->find(',');
  long a = 0, b = 0;
  auto num = [](std::string_view s, long& out) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size() && !s.empty() && out >= 0;
  };
  if (comma == std::string::npos || !num(std::string_view(*header).substr(0, comma), a) ||
      !num(std::string_view(*header).substr(comma + 1), b))
    return std::unexpected(Error("bad heart-beat header \"" + *header + "\""));
  return std::pair<long, long>{a, b};
}

}  // namespace

std::expected<std::pair<std::string, std::string>, Error> splitHostPort(std::string_view address) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return std::unexpected(Error("address " + std::string(address) + ": missing port in address"));
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return std::pair<std::string, std::string>{std::string(host), std::string(port)};
}

// ---- Subscription ----

struct Subscription::Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::expected<Message, Error>> items;
  std::size_t capacity = 16;
  bool closed = false;           // nothing more will arrive
  bool stalled = false;          // full: the reader has paused
  std::function<void()> resume;  // tells the reader there is room again

  // Returns true when the buffer is now full and reading should pause.
  bool push(Message m) {
    std::lock_guard lock(mu);
    if (closed) return false;
    items.emplace_back(std::move(m));
    cv.notify_one();
    stalled = items.size() >= capacity;
    return stalled;
  }

  void end(std::optional<Error> why) {
    std::lock_guard lock(mu);
    if (closed) return;
    if (why) items.emplace_back(std::unexpected(std::move(*why)));
    closed = true;
    cv.notify_all();
  }

  bool ended() {
    std::lock_guard lock(mu);
    return closed;
  }
};

std::optional<std::expected<Message, Error>> Subscription::next() {
  std::function<void()> resume;
  std::optional<std::expected<Message, Error>> item;
  {
    std::unique_lock lock(shared_->mu);
    shared_->cv.wait(lock, [&] { return !shared_->items.empty() || shared_->closed; });
    if (shared_->items.empty()) return std::nullopt;
    item.emplace(std::move(shared_->items.front()));
    shared_->items.pop_front();
    // Waking the reader for every freed slot would cost a task switch per message; it
    // resumes once half the buffer is free and then refills it in one go.
    if (shared_->stalled && shared_->items.size() <= shared_->capacity / 2) {
      shared_->stalled = false;
      resume = shared_->resume;
    }
  }
  if (resume) resume();
  return item;
}

// ---- Connection ----

struct Connection::Impl : std::enable_shared_from_this<Connection::Impl> {
  explicit Impl(ConnectOptions o, std::string addr) : opt(std::move(o)), address(std::move(addr)) {}

  asio::io_context io;
  tcp::socket sock{io};
  asio::steady_timer sendTimer{io};
  asio::steady_timer recvTimer{io};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;

  ConnectOptions opt;
  std::string address;
  Version version = Version::V1_2;
  milliseconds sendEvery{0};
  milliseconds recvTimeout{0};

  // Used on the socket's task only.
  std::string inBuf;
  std::array<char, 65536> chunk{};
  std::deque<std::string> outQueue;
  bool writing = false;
  bool reading = false;
  bool paused = false;
  bool down = false;
  Clock::time_point lastReceive;
  Clock::time_point lastSend;

  // Shared with the callers' tasks.
  std::mutex mu;
  std::condition_variable cv;
  bool failed = false;
  bool closing = false;
  std::map<std::string, std::shared_ptr<Subscription::Shared>> subs;
  std::map<std::string, std::string> subDestinations;
  std::set<std::string> receipts;

  void log(const std::string& line) {
    if (opt.log) opt.log(line);
  }

  // Runs the io_context on the calling task until `deadline`; work still pending then is
  // cancelled. Returns false on time-out.
  bool runUntil(Clock::time_point deadline, tcp::resolver* resolver = nullptr) {
    io.restart();
    io.run_until(deadline);
    if (io.stopped()) return true;
    boost::system::error_code ignored;
    if (resolver) resolver->cancel();
    sock.close(ignored);
    io.restart();
    io.run();
    return false;
  }

  std::expected<void, Error> handshake(Clock::time_point deadline) {
    auto hostPort = splitHostPort(address);
    if (!hostPort) return std::unexpected(hostPort.error().wrap("dial tcp"));
    auto dialError = [&](const std::string& what) {
      return std::unexpected(Error("dial tcp " + address + ": " + what));
    };

    tcp::resolver resolver(io);
    boost::system::error_code ec = asio::error::would_block;
    tcp::resolver::results_type endpoints;
    resolver.async_resolve(hostPort->first, hostPort->second,
                           [&](const boost::system::error_code& e, tcp::resolver::results_type r) {
                             ec = e;
                             endpoints = std::move(r);
                           });
    if (!runUntil(deadline, &resolver) || ec == asio::error::would_block)
      return dialError("i/o timeout");
    if (ec) return dialError("lookup " + hostPort->first + ": " + ec.message());

    ec = asio::error::would_block;
    asio::async_connect(sock, endpoints,
                        [&](const boost::system::error_code& e, const tcp::endpoint&) { ec = e; });
    if (!runUntil(deadline) || ec == asio::error::would_block) return dialError("i/o timeout");
    if (ec) return dialError(ec.message());
    sock.set_option(tcp::no_delay(true), ec);

    Frame connect{"CONNECT", {}, {}};
    boost::system::error_code epEc;
    auto remote = sock.remote_endpoint(epEc);
    connect.headers.emplace_back("host", epEc ? hostPort->first : remote.address().to_string());
    connect.headers.emplace_back("heart-beat", std::to_string(opt.sendHeartBeat.count()) + "," +
                                                   std::to_string(opt.receiveHeartBeat.count()));
    if (!opt.login.empty() || !opt.passcode.empty()) {
      connect.headers.emplace_back("login", opt.login);
      connect.headers.emplace_back("passcode", opt.passcode);
    }
    connect.headers.emplace_back("accept-version", "1.0,1.1,1.2");
    std::string bytes = encodeFrame(connect, Version::V1_2);
    ec = asio::error::would_block;
    asio::async_write(sock, asio::buffer(bytes),
                      [&](const boost::system::error_code& e, std::size_t) { ec = e; });
    if (!runUntil(deadline) || ec == asio::error::would_block)
      return std::unexpected(Error("timed out sending CONNECT"));
    if (ec) return std::unexpected(Error("failed to send CONNECT: " + ec.message()));

    // The reply; CONNECTED and ERROR carry no escapes, so the version does not matter yet.
    std::optional<Frame> reply;
    for (;;) {
      auto decoded = decodeFrame(inBuf, Version::V1_2, kMaxFrameBytes);
      if (!decoded) return std::unexpected(Error("bad reply to CONNECT: " + decoded.error()));
      inBuf.erase(0, decoded->consumed);
      if (decoded->frame) {
        reply = std::move(decoded->frame);
        break;
      }
      std::size_t got = 0;
      ec = asio::error::would_block;
      sock.async_read_some(asio::buffer(chunk),
                           [&](const boost::system::error_code& e, std::size_t n) {
                             ec = e;
                             got = n;
                           });
      if (!runUntil(deadline) || ec == asio::error::would_block)
        return std::unexpected(Error("timed out waiting for CONNECTED"));
      if (ec) return std::unexpected(Error("failed to read CONNECTED: " + ec.message()));
      inBuf.append(chunk.data(), got);
    }
    if (reply->command == "ERROR") {
      const std::string* message = reply->header("message");
      std::string text = message ? *message : reply->body;
      return std::unexpected(Error("connection rejected by broker: " + text));
    }
    if (reply->command != "CONNECTED")
      return std::unexpected(Error("unexpected " + reply->command + " frame in reply to CONNECT"));
    const std::string* ver = reply->header("version");
    auto parsed = ver ? parseVersion(*ver) : std::optional<Version>(Version::V1_0);
    if (!parsed) return std::unexpected(Error("unsupported protocol version " + *ver));
    version = *parsed;
    auto beats = parseHeartBeat(reply->header("heart-beat"));
    if (!beats) return std::unexpected(beats.error());
    auto [sx, sy] = *beats;
    milliseconds cx = opt.sendHeartBeat, cy = opt.receiveHeartBeat;
    if (cx.count() > 0 && sy > 0) {
      milliseconds n = std::max(cx, milliseconds(sy));
      sendEvery = n > opt.heartBeatGrace ? n - opt.heartBeatGrace : n;
    }
    // ActiveMQ beats only after a whole check period without other writes, so its gaps
    // reach twice the interval (the first beat comes 20 s after a 10 s negotiation).
    // Allowing just the interval plus the grace would drop healthy idle connections.
    if (cy.count() > 0 && sx > 0)
      recvTimeout = 2 * std::max(cy, milliseconds(sx)) + opt.heartBeatGrace;
    return {};
  }

  void start() {
    lastReceive = lastSend = Clock::now();
    work.emplace(io.get_executor());
    io.restart();
    asio::post(io, [self = shared_from_this()] {
      self->process();
      self->armSend();
      self->armReceive();
    });
    thread = std::thread([this] { io.run(); });
  }

  void stop() {
    {
      std::lock_guard lock(mu);
      closing = true;
    }
    asio::post(io, [self = shared_from_this()] { self->closeSocket(); });
    work.reset();
    if (thread.joinable()) thread.join();
  }

  // ---- on the socket's task ----

  void closeSocket() {
    boost::system::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
    sendTimer.cancel();
    recvTimer.cancel();
  }

  void fail(const Error& why, bool alreadyLogged = false) {
    if (down) return;
    down = true;
    std::map<std::string, std::shared_ptr<Subscription::Shared>> ended;
    bool quiet;
    {
      std::lock_guard lock(mu);
      failed = true;
      quiet = closing || alreadyLogged;
      ended.swap(subs);
    }
    if (!quiet) log("[STOMP] Connection to " + address + " lost: " + why.message);
    closeSocket();
    for (auto& [id, shared] : ended) shared->end(why);
    cv.notify_all();
  }

  void startRead() {
    if (reading || paused || down) return;
    reading = true;
    sock.async_read_some(
        asio::buffer(chunk),
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
          self->reading = false;
          if (ec) {
            self->fail(Error(ec == asio::error::eof ? std::string("connection closed by broker")
                                                    : ec.message()));
            return;
          }
          self->lastReceive = Clock::now();
          self->inBuf.append(self->chunk.data(), n);
          self->process();
        });
  }

  void process() {
    std::size_t pos = 0;
    while (!paused && !down) {
      auto decoded = decodeFrame(std::string_view(inBuf).substr(pos), version, kMaxFrameBytes);
      if (!decoded) {
        fail(Error("protocol error: " + decoded.error()));
        return;
      }
      pos += decoded->consumed;
      if (!decoded->frame) break;
      dispatch(std::move(*decoded->frame));
    }
    if (down) return;
    inBuf.erase(0, pos);
    startRead();
  }

  void dispatch(Frame frame) {
    if (frame.command == "MESSAGE") {
      std::shared_ptr<Subscription::Shared> target;
      if (const std::string* id = frame.header("subscription")) {
        std::lock_guard lock(mu);
        if (auto it = subs.find(*id); it != subs.end()) target = it->second;
      }
      if (!target) return;  // unsubscribed meanwhile
      Message m;
      if (const std::string* d = frame.header("destination")) m.destination = *d;
      if (const std::string* t = frame.header("content-type")) m.contentType = *t;
      m.body = std::move(frame.body);
      m.headers = std::move(frame.headers);
      if (target->push(std::move(m))) paused = true;
    } else if (frame.command == "RECEIPT") {
      if (const std::string* id = frame.header("receipt-id")) {
        std::lock_guard lock(mu);
        receipts.insert(*id);
      }
      cv.notify_all();
    } else if (frame.command == "ERROR") {
      const std::string* message = frame.header("message");
      std::string text = message ? *message : frame.body;
      {
        std::lock_guard lock(mu);
        for (const auto& [id, shared] : subs)
          log("[STOMP] ERROR frame from " + address + " ends subscription " + id + " to " +
              subDestinations[id] + ": " + text);
        if (subs.empty()) log("[STOMP] ERROR frame from " + address + ": " + text);
      }
      fail(Error("broker sent ERROR: " + text), true);
    }
  }

  void resume() {
    if (!paused || down) return;
    paused = false;
    lastReceive = Clock::now();  // the broker is not to blame for our pause
    process();
  }

  void send(std::string bytes) {
    if (down) return;
    outQueue.push_back(std::move(bytes));
    lastSend = Clock::now();
    if (!writing) writeNext();
  }

  void writeNext() {
    writing = true;
    asio::async_write(
        sock, asio::buffer(outQueue.front()),
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
          self->writing = false;
          if (ec) {
            self->fail(Error(ec.message()));
            return;
          }
          self->outQueue.pop_front();
          if (!self->outQueue.empty()) self->writeNext();
        });
  }

  void armSend() {
    if (sendEvery.count() == 0 || down) return;
    sendTimer.expires_at(lastSend + sendEvery);
    sendTimer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->down) return;
      if (Clock::now() - self->lastSend >= self->sendEvery) self->send(std::string(kHeartBeat));
      self->armSend();
    });
  }

  void armReceive() {
    if (recvTimeout.count() == 0 || down) return;
    recvTimer.expires_at(lastReceive + recvTimeout);
    recvTimer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->down) return;
      if (self->paused) self->lastReceive = Clock::now();
      if (Clock::now() - self->lastReceive >= self->recvTimeout) {
        self->fail(Error("heart-beat time-out: nothing received for " +
                         std::to_string(self->recvTimeout.count()) + " ms"));
        return;
      }
      self->armReceive();
    });
  }

  // From a caller's task: queue bytes for the socket's task.
  void post(std::string bytes) {
    asio::post(io, [self = shared_from_this(), b = std::move(bytes)]() mutable {
      self->send(std::move(b));
    });
  }
};

std::expected<std::unique_ptr<Connection>, Error> Connection::open(std::string_view address,
                                                                   ConnectOptions options) {
  auto impl = std::make_shared<Impl>(std::move(options), std::string(address));
  auto ok = impl->handshake(Clock::now() + impl->opt.connectTimeout);
  if (!ok) {
    impl->closeSocket();
    return std::unexpected(ok.error());
  }
  impl->start();
  return std::unique_ptr<Connection>(new Connection(impl));
}

Connection::~Connection() {
  impl_->stop();
}

Version Connection::version() const {
  return impl_->version;
}
milliseconds Connection::sendInterval() const {
  return impl_->sendEvery;
}
milliseconds Connection::receiveTimeout() const {
  return impl_->recvTimeout;
}

std::expected<std::unique_ptr<Subscription>, Error> Connection::subscribe(
    const std::string& destination, const std::string& ack) {
  auto shared = std::make_shared<Subscription::Shared>();
  shared->capacity = std::max<std::size_t>(1, impl_->opt.subscriptionBuffer);
  std::weak_ptr<Impl> weak = impl_;
  shared->resume = [weak] {
    if (auto impl = weak.lock()) asio::post(impl->io, [impl] { impl->resume(); });
  };
  std::string id = newId("sub");
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->failed) return std::unexpected(Error("connection already closed"));
    impl_->subs[id] = shared;
    impl_->subDestinations[id] = destination;
  }
  Frame f{"SUBSCRIBE", {{"destination", destination}, {"ack", ack}, {"id", id}}, {}};
  impl_->post(encodeFrame(f, impl_->version));
  return std::unique_ptr<Subscription>(new Subscription(id, destination, shared));
}

std::expected<void, Error> Connection::unsubscribe(Subscription& sub) {
  if (sub.shared_->ended()) return {};
  {
    std::lock_guard lock(impl_->mu);
    impl_->subs.erase(sub.id());
    impl_->subDestinations.erase(sub.id());
    if (impl_->failed) return std::unexpected(Error("connection already closed"));
  }
  sub.shared_->end(std::nullopt);
  impl_->post(encodeFrame(Frame{"UNSUBSCRIBE", {{"id", sub.id()}}, {}}, impl_->version));
  return {};
}

std::expected<void, Error> Connection::disconnect() {
  std::string receipt = newId("disconnect");
  std::expected<void, Error> result;
  {
    std::unique_lock lock(impl_->mu);
    if (impl_->failed) {
      result = std::unexpected(Error("connection already closed"));
    } else {
      // From here on the broker closing the socket is what we asked for.
      impl_->closing = true;
      lock.unlock();
      impl_->post(encodeFrame(Frame{"DISCONNECT", {{"receipt", receipt}}, {}}, impl_->version));
      lock.lock();
      bool got = impl_->cv.wait_for(lock, impl_->opt.receiptTimeout, [&] {
        return impl_->receipts.count(receipt) > 0 || impl_->failed;
      });
      if (!impl_->receipts.count(receipt))
        result = std::unexpected(Error(got ? "connection closed before the DISCONNECT receipt"
                                           : "no receipt for DISCONNECT"));
    }
  }
  asio::post(impl_->io, [impl = impl_] { impl->fail(Error("disconnected"), true); });
  return result;
}

}  // namespace brokerdrain::stomp
