#include "brokerdrain/stomp/client.h"

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <map>
#include <mutex>
#include <new>
#include <set>

#include "brokerdrain/signal.h"
#include "brokerdrain/stomp/heart_beat.h"
#include "brokerdrain/stomp/name_lookup.h"
#include "brokerdrain/stomp/transport.h"

namespace brokerdrain::stomp {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// The reply to CONNECT is a few headers; a peer sending more is not a STOMP broker.
constexpr std::size_t kMaxConnectedBytes = 1u << 20;

// After a large frame the read buffer gives its memory back once it is mostly empty.
constexpr std::size_t kKeptBufferBytes = 1u << 20;

// Asynchronous operations report failures as values, never as exceptions.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

std::atomic<std::uint64_t> nextId{0};

std::string newId(std::string_view kind) {
  return std::string(kind) + "-" + std::to_string(++nextId);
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

// Filled by the connection on its executor, emptied by the reader on its own; the two may
// be different threads, so everything here is under `mu`. Waking a thread costs a system
// call and usually a context switch, so each side wakes the other once per batch: the
// connection wakes a parked reader after handing on every frame of one read (or on a full
// buffer), and the reader wakes a stalled connection once fewer than `capacity` messages
// wait, so that the next read comes in while the reader still has those to work on. The
// reader takes everything handed on in one go and counts the messages it has used up
// without the lock, so the two threads meet about once per read rather than twice per message.
struct Subscription::Shared {
  using Waiter = std::move_only_function<void()>;

  std::mutex mu;
  // Handed on and not yet taken; the reader swaps it for its own emptied batch, so neither
  // side frees the other's buffer.
  std::vector<std::expected<Message, Error>> items;
  // Messages waiting, in `items` or in the reader's batch: what the buffer bound counts.
  std::atomic<std::size_t> waiting{0};
  std::size_t capacity = 16;
  bool closed = false;                // nothing more will arrive
  std::atomic<bool> stalled = false;  // full: the connection has stopped reading
  Waiter reader;                      // the parked reader, if it waits
  std::function<void()> resume;       // tells the connection there is room again

  // Returns true when the buffer is now full and reading should pause. A parked reader is
  // woken only on a full buffer; otherwise by wake(), once the batch is handed on.
  bool push(Message m) {
    Waiter waiter;
    bool full;
    {
      std::lock_guard lock(mu);
      if (closed) return false;
      items.emplace_back(std::move(m));
      full = waiting.fetch_add(1) + 1 >= capacity;
      if (full) {
        stalled = true;
        waiter = std::exchange(reader, {});
      }
    }
    if (waiter) waiter();
    return full;
  }

  // Called by the reader for each item it has used up: wakes a stalled connection once
  // fewer than `capacity` wait.
  void usedOne() {
    if (waiting.fetch_sub(1) - 1 >= capacity || !stalled) return;
    {
      std::lock_guard lock(mu);
      if (!stalled.exchange(false)) return;
    }
    if (resume) resume();
  }

  // Wakes a parked reader when something waits for it.
  void wake() {
    Waiter waiter;
    {
      std::lock_guard lock(mu);
      if (items.empty()) return;
      waiter = std::exchange(reader, {});
    }
    if (waiter) waiter();
  }

  void end(std::optional<Error> why) {
    Waiter wake;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      if (why) {
        items.emplace_back(std::unexpected(std::move(*why)));
        ++waiting;
      }
      closed = true;
      wake = std::exchange(reader, {});
    }
    if (wake) wake();
  }

  bool isClosed() {
    std::lock_guard lock(mu);
    return closed;
  }
};

asio::awaitable<std::optional<std::expected<Message, Error>>> Subscription::next() {
  std::shared_ptr<Shared> s = shared_;
  if (used_ == batch_.size()) {
    batch_.clear();  // kept for the next swap, with its capacity
    used_ = 0;
    std::unique_lock lock(s->mu);
    // Named, not a temporary of the co_await: g++ 12 destroys those twice.
    auto park = [s](auto handler) {
      // Resumes the reader on its own executor, whichever thread wakes it.
      Shared::Waiter wake = [h = std::move(handler)]() mutable {
        auto executor = asio::get_associated_executor(h);
        asio::post(executor, std::move(h));
      };
      std::unique_lock parked(s->mu);
      if (s->items.empty() && !s->closed) {
        s->reader = std::move(wake);
        return;
      }
      parked.unlock();
      wake();
    };
    while (s->items.empty() && !s->closed) {
      lock.unlock();
      co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(park,
                                                                           asio::use_awaitable);
      lock.lock();
    }
    if (s->items.empty()) co_return std::nullopt;
    batch_.swap(s->items);
  }
  std::optional<std::expected<Message, Error>> item(std::move(batch_[used_++]));
  s->usedOne();
  co_return item;
}

// ---- Connection ----

struct Connection::Impl : std::enable_shared_from_this<Connection::Impl> {
  Impl(const asio::any_io_executor& executor, ConnectOptions o, std::string addr)
      : sock(executor),
        lookup(executor),
        watchdog(executor),
        sendTimer(executor),
        recvTimer(executor),
        resumed(executor),
        receiptArrived(executor),
        finishTimer(executor),
        opt(std::move(o)),
        address(std::move(addr)) {}

  Transport sock;               // plain TCP, or TLS once the handshake has put it over the socket
  NameLookup lookup;            // each attempt's own, so no broker's lookup waits on another's
  asio::steady_timer watchdog;  // limits the handshake
  asio::steady_timer sendTimer;
  asio::steady_timer recvTimer;
  Signal resumed;                  // the reader may go on after a pause, or the link is down
  Signal receiptArrived;           // a RECEIPT came, or the link is down
  asio::steady_timer finishTimer;  // limits the wait for the receipt of finish()
  std::string finishReceipt;       // the receipt that ends the connection after finish()

  ConnectOptions opt;
  std::string address;
  Version version = Version::V1_2;
  milliseconds sendEvery{0};
  milliseconds recvTimeout{0};

  std::string inBuf;
  std::size_t inStart = 0;   // where inBuf's unhandled bytes begin
  std::size_t searched = 0;  // bytes of inBuf's partial frame searched for its end
  std::array<char, 65536> chunk{};
  std::deque<std::string> outQueue;
  bool handshaking = false;
  bool timedOut = false;
  bool writing = false;
  bool paused = false;
  bool down = false;     // the socket is closed; nothing more is read or sent
  bool closing = false;  // we asked for the end: losing the link is not news
  bool up = false;       // linkChanged(true) was told
  Clock::time_point lastReceive;
  Clock::time_point lastSend;

  std::map<std::string, std::shared_ptr<Subscription::Shared>> subs;
  std::map<std::string, std::string> subDestinations;
  std::set<std::string> receipts;

  void log(const std::string& line) {
    if (opt.log) opt.log(line);
  }

  // Cuts the handshake short at `deadline` by closing the socket under it.
  void armWatchdog(Clock::time_point deadline) {
    handshaking = true;
    watchdog.expires_at(deadline);
    watchdog.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || !self->handshaking) return;
      self->timedOut = true;
      self->lookup.cancel();
      self->sock.close();
    });
  }

  asio::awaitable<std::expected<void, Error>> handshake() {
    auto host = co_await dial();
    if (!host) co_return std::unexpected(host.error());
    if (auto sent = co_await sendConnect(*host); !sent) co_return std::unexpected(sent.error());
    auto reply = co_await readConnected();
    if (!reply) co_return std::unexpected(reply.error());
    co_return negotiate(*reply);
  }

  // The TCP connection to `address`, and TLS over it when asked for; gives the host part of
  // the address.
  asio::awaitable<std::expected<std::string, Error>> dial() {
    auto hostPort = splitHostPort(address);
    if (!hostPort) co_return std::unexpected(hostPort.error().wrap("dial tcp"));
    const std::string& host = hostPort->first;
    auto dialError = [&](const std::string& what) {
      return std::unexpected(Error("dial tcp " + address + ": " + what));
    };

    auto endpoints = co_await lookup.resolve(host, hostPort->second);
    if (timedOut) co_return dialError("i/o timeout");
    if (!endpoints) co_return dialError("lookup " + host + ": " + endpoints.error());

    auto [connectEc, ep] = co_await asio::async_connect(sock.socket(), *endpoints, kAwait);
    if (timedOut) co_return dialError("i/o timeout");
    if (connectEc) co_return dialError(connectEc.message());
    boost::system::error_code ec;
    sock.socket().set_option(tcp::no_delay(true), ec);
    if (auto kept = common::enableKeepalive(sock.socket().native_handle(), opt.keepalive); !kept)
      log("[WARNING] No TCP keepalive on the connection to " + address + ": " +
          kept.error().message + "; a silent broker is noticed by heart-beats alone");
    if (opt.tls) {
      auto secured = co_await sock.startTls(host, opt.tlsOptions);
      if (timedOut)
        co_return std::unexpected(Error("tls handshake with " + address + ": i/o timeout"));
      if (!secured)
        co_return std::unexpected(secured.error().wrap("tls handshake with " + address));
    }
    co_return host;
  }

  // CONNECT, naming the broker by the address connected to (by `host` should the socket
  // not tell it).
  asio::awaitable<std::expected<void, Error>> sendConnect(const std::string& host) {
    Frame connect{"CONNECT", {}, {}};
    boost::system::error_code ec;
    auto remote = sock.socket().remote_endpoint(ec);
    connect.headers.emplace_back("host", ec ? host : remote.address().to_string());
    connect.headers.emplace_back("heart-beat",
                                 formatHeartBeat({opt.sendHeartBeat, opt.receiveHeartBeat}));
    if (!opt.login.empty() || !opt.passcode.empty()) {
      connect.headers.emplace_back("login", opt.login);
      connect.headers.emplace_back("passcode", opt.passcode);
    }
    connect.headers.emplace_back("accept-version", "1.0,1.1,1.2");
    std::string bytes = encodeFrame(connect, Version::V1_2);
    auto [writeEc, written] = co_await asio::async_write(sock, asio::buffer(bytes), kAwait);
    if (timedOut) co_return std::unexpected(Error("timed out sending CONNECT"));
    if (writeEc) co_return std::unexpected(Error("failed to send CONNECT: " + writeEc.message()));
    co_return std::expected<void, Error>{};
  }

  // The broker's CONNECTED frame; an ERROR frame or any other reply is an error.
  asio::awaitable<std::expected<Frame, Error>> readConnected() {
    // CONNECTED and ERROR carry no escapes, so the version does not matter yet.
    std::optional<Frame> reply;
    for (;;) {
      auto decoded = decodeFrame(inBuf, Version::V1_2, kMaxConnectedBytes);
      if (!decoded) co_return std::unexpected(decoded.error().wrap("bad reply to CONNECT"));
      inBuf.erase(0, decoded->consumed);
      if (decoded->frame) {
        reply = std::move(decoded->frame);
        break;
      }
      auto [readEc, got] = co_await sock.async_read_some(asio::buffer(chunk), kAwait);
      if (timedOut) co_return std::unexpected(Error("timed out waiting for CONNECTED"));
      if (readEc) co_return std::unexpected(Error("failed to read CONNECTED: " + readEc.message()));
      inBuf.append(chunk.data(), got);
    }
    if (reply->command == "ERROR") {
      const std::string* message = reply->header("message");
      std::string text = message ? *message : reply->body;
      co_return std::unexpected(Error("connection rejected by broker: " + text));
    }
    if (reply->command != "CONNECTED")
      co_return std::unexpected(
          Error("unexpected " + reply->command + " frame in reply to CONNECT"));
    co_return std::move(*reply);
  }

  // Takes on the version and the heart-beats that CONNECTED announces.
  std::expected<void, Error> negotiate(const Frame& connected) {
    const std::string* ver = connected.header("version");
    auto parsed = ver ? parseVersion(*ver) : std::optional<Version>(Version::V1_0);
    if (!parsed) return std::unexpected(Error("unsupported protocol version " + *ver));
    version = *parsed;
    auto beats = parseHeartBeat(connected.header("heart-beat"));
    if (!beats) return std::unexpected(beats.error());
    HeartBeatTiming timing =
        negotiateHeartBeats({opt.sendHeartBeat, opt.receiveHeartBeat}, *beats, opt.heartBeatGrace);
    sendEvery = timing.sendEvery;
    recvTimeout = timing.receiveTimeout;
    return {};
  }

  void start() {
    lastReceive = lastSend = Clock::now();
    asio::co_spawn(sock.get_executor(), readLoop(shared_from_this()), asio::detached);
    armSend();
    armReceive();
  }

  void closeSocket() {
    sock.close();
    sendTimer.cancel();
    recvTimer.cancel();
    watchdog.cancel();
  }

  void fail(const Error& why, bool alreadyLogged = false) {
    if (down) return;
    down = true;
    if (std::exchange(up, false) && opt.linkChanged) opt.linkChanged(false);
    std::map<std::string, std::shared_ptr<Subscription::Shared>> ended;
    ended.swap(subs);
    if (!closing && !alreadyLogged)
      log("[STOMP] Connection to " + address + " lost: " + why.message);
    closeSocket();
    finishTimer.cancel();
    for (auto& [id, shared] : ended) shared->end(why);
    resumed.notify();
    receiptArrived.notify();
  }

  static asio::awaitable<void> readLoop(std::shared_ptr<Impl> self) {
    for (;;) {
      self->process();
      if (self->down) co_return;
      if (self->paused) {
        // Frames may still wait in the buffer: hand them on before reading more.
        while (self->paused && !self->down) co_await self->resumed.wait();
        continue;
      }
      auto [ec, n] = co_await self->sock.async_read_some(asio::buffer(self->chunk), kAwait);
      if (self->down) co_return;
      if (ec) {
        self->fail(Error(ec == asio::error::eof ? std::string("connection closed by broker")
                                                : ec.message()));
        co_return;
      }
      self->lastReceive = Clock::now();
      try {
        self->inBuf.append(self->chunk.data(), n);
      } catch (const std::bad_alloc&) {
        self->refuse("out of memory at " + std::to_string(self->inBuf.size() - self->inStart) +
                     " bytes");
        co_return;
      }
    }
  }

  // The broker counts a frame as delivered once sent, so a refused one is a lost message:
  // say so, with its size.
  void refuse(const std::string& why) {
    log("[ERROR] Refused a frame from " + address + ": " + why);
    fail(Error("frame refused: " + why), true);
  }

  // Hands on every whole frame in the buffer. A full subscription pauses the next read, not
  // these frames: they have left the broker already, and holding them as bytes rather than
  // as messages would only cost the reader a wait for this thread.
  void process() {
    std::size_t pos = inStart;
    try {
      while (!down) {
        auto decoded =
            decodeFrame(std::string_view(inBuf).substr(pos), version, opt.maxFrameBytes, searched);
        if (!decoded) {
          if (decoded.error().is(FrameError::TooLarge))
            refuse(decoded.error().message);
          else
            fail(decoded.error().wrap("protocol error"));
          return;
        }
        pos += decoded->consumed;
        searched =
            decoded->searched > decoded->consumed ? decoded->searched - decoded->consumed : 0;
        if (!decoded->frame) break;
        dispatch(std::move(*decoded->frame));
      }
    } catch (const std::bad_alloc&) {
      refuse("out of memory at " + std::to_string(inBuf.size() - pos) + " bytes");
      return;
    }
    if (down) return;
    for (const auto& [id, shared] : subs) shared->wake();
    // Handled bytes are dropped only once they are half the buffer, rather than moving a
    // partly read frame forward after every read.
    inStart = pos;
    if (inStart * 2 >= inBuf.size()) {
      inBuf.erase(0, inStart);
      inStart = 0;
    }
    if (inBuf.capacity() > kKeptBufferBytes && inBuf.size() < inBuf.capacity() / 4)
      inBuf.shrink_to_fit();
  }

  void dispatch(Frame frame) {
    if (frame.command == "MESSAGE") {
      std::shared_ptr<Subscription::Shared> target;
      if (const std::string* id = frame.header("subscription"))
        if (auto it = subs.find(*id); it != subs.end()) target = it->second;
      if (!target) return;  // unsubscribed meanwhile
      Message m;
      if (const std::string* d = frame.header("destination")) m.destination = *d;
      if (const std::string* t = frame.header("content-type")) m.contentType = *t;
      m.body = std::move(frame.body);
      m.headers = std::move(frame.headers);
      if (target->push(std::move(m))) paused = true;
    } else if (frame.command == "RECEIPT") {
      const std::string* id = frame.header("receipt-id");
      if (id && !finishReceipt.empty() && *id == finishReceipt) {
        // Every frame the broker sent before this one has been handed on: the subscriptions
        // end without an error, after their last message.
        for (const auto& [subId, shared] : subs) shared->end(std::nullopt);
        fail(Error("disconnected"), true);
        return;
      }
      if (id) receipts.insert(*id);
      receiptArrived.notify();
    } else if (frame.command == "ERROR") {
      const std::string* message = frame.header("message");
      std::string text = message ? *message : frame.body;
      for (const auto& [id, shared] : subs)
        log("[STOMP] ERROR frame from " + address + " ends subscription " + id + " to " +
            subDestinations[id] + ": " + text);
      if (subs.empty()) log("[STOMP] ERROR frame from " + address + ": " + text);
      fail(Error("broker sent ERROR: " + text), true);
    }
  }

  void resume() {
    if (!paused || down) return;
    paused = false;
    lastReceive = Clock::now();  // the broker is not to blame for our pause
    resumed.notify();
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
          if (!self->outQueue.empty() && !self->down) self->writeNext();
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

  // The operations below run on the connection's executor.

  static asio::awaitable<std::expected<std::unique_ptr<Subscription>, Error>> subscribe(
      std::shared_ptr<Impl> impl, std::string destination, std::string ack,
      std::vector<std::pair<std::string, std::string>> extraHeaders) {
    if (impl->down) co_return std::unexpected(Error("connection already closed"));
    auto shared = std::make_shared<Subscription::Shared>();
    shared->capacity = std::max<std::size_t>(1, impl->opt.subscriptionBuffer);
    std::weak_ptr<Impl> weak = impl;
    shared->resume = [weak, executor = impl->sock.get_executor()] {
      asio::post(executor, [weak] {
        if (auto alive = weak.lock()) alive->resume();
      });
    };
    std::string id = newId("sub");
    impl->subs[id] = shared;
    impl->subDestinations[id] = destination;
    Frame f{"SUBSCRIBE", {{"destination", destination}, {"ack", ack}, {"id", id}}, {}};
    for (auto& h : extraHeaders) f.headers.push_back(std::move(h));
    impl->send(encodeFrame(f, impl->version));
    co_return std::unique_ptr<Subscription>(new Subscription(id, destination, shared));
  }

  static asio::awaitable<std::expected<void, Error>> unsubscribe(
      std::shared_ptr<Impl> impl, std::string id, std::shared_ptr<Subscription::Shared> shared) {
    if (shared->isClosed()) co_return std::expected<void, Error>{};
    impl->subs.erase(id);
    impl->subDestinations.erase(id);
    if (impl->down) co_return std::unexpected(Error("connection already closed"));
    shared->end(std::nullopt);
    impl->send(encodeFrame(Frame{"UNSUBSCRIBE", {{"id", id}}, {}}, impl->version));
    co_return std::expected<void, Error>{};
  }

  void finish(milliseconds limit) {
    if (down || !finishReceipt.empty()) return;
    closing = true;
    // DISCONNECT alone, no UNSUBSCRIBE first: ActiveMQ takes an UNSUBSCRIBE as the end of the
    // consumer and gives the messages it had just sent, their acknowledgement not yet counted,
    // to the next consumer as well, so they would be written twice. The receipt comes after
    // every frame the broker sent before it.
    finishReceipt = newId("disconnect");
    send(encodeFrame(Frame{"DISCONNECT", {{"receipt", finishReceipt}}, {}}, version));
    finishTimer.expires_after(limit);
    finishTimer.async_wait([self = shared_from_this(), limit](const boost::system::error_code& ec) {
      if (ec || self->down) return;
      self->fail(Error("no receipt for DISCONNECT within " + std::to_string(limit.count()) + " ms"),
                 true);
    });
  }

  static asio::awaitable<std::expected<void, Error>> disconnect(std::shared_ptr<Impl> impl) {
    std::expected<void, Error> result;
    if (impl->down) {
      result = std::unexpected(Error("connection already closed"));
    } else {
      // From here on the broker closing the socket is what we asked for.
      impl->closing = true;
      std::string receipt = newId("disconnect");
      impl->send(encodeFrame(Frame{"DISCONNECT", {{"receipt", receipt}}, {}}, impl->version));
      const auto deadline = Clock::now() + impl->opt.receiptTimeout;
      while (!impl->receipts.count(receipt) && !impl->down && Clock::now() < deadline)
        co_await impl->receiptArrived.wait(deadline);
      if (!impl->receipts.count(receipt))
        result =
            std::unexpected(Error(impl->down ? "connection closed before the DISCONNECT receipt"
                                             : "no receipt for DISCONNECT"));
    }
    impl->fail(Error("disconnected"), true);
    co_return result;
  }
};

namespace {

// The handshake, on the connection's own executor.
asio::awaitable<std::expected<std::shared_ptr<Connection::Impl>, Error>> openOnExecutor(
    std::string address, ConnectOptions options) {
  auto impl = std::make_shared<Connection::Impl>(co_await asio::this_coro::executor,
                                                 std::move(options), std::move(address));
  impl->armWatchdog(Clock::now() + impl->opt.connectTimeout);
  auto ok = co_await impl->handshake();
  impl->handshaking = false;
  impl->watchdog.cancel();
  if (!ok) {
    impl->closing = true;
    impl->fail(ok.error(), true);
    co_return std::unexpected(ok.error());
  }
  impl->up = true;
  if (impl->opt.linkChanged) impl->opt.linkChanged(true);
  impl->start();
  co_return impl;
}

}  // namespace

asio::awaitable<std::expected<std::unique_ptr<Connection>, Error>> Connection::open(
    std::string address, ConnectOptions options) {
  asio::any_io_executor executor =
      options.executor ? *options.executor : co_await asio::this_coro::executor;
  auto impl = co_await asio::co_spawn(
      executor, openOnExecutor(std::move(address), std::move(options)), asio::use_awaitable);
  if (!impl) co_return std::unexpected(impl.error());
  co_return std::unique_ptr<Connection>(new Connection(std::move(*impl)));
}

Connection::~Connection() {
  asio::post(impl_->sock.get_executor(), [impl = impl_] {
    impl->closing = true;
    impl->fail(Error("connection closed"), true);
  });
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

asio::awaitable<std::expected<std::unique_ptr<Subscription>, Error>> Connection::subscribe(
    std::string destination, std::string ack,
    std::vector<std::pair<std::string, std::string>> extraHeaders) {
  co_return co_await asio::co_spawn(
      impl_->sock.get_executor(),
      Impl::subscribe(impl_, std::move(destination), std::move(ack), std::move(extraHeaders)),
      asio::use_awaitable);
}

Ack Connection::ackFor(const Subscription& sub, const Message& message) const {
  auto header = [&](std::string_view name) -> std::string {
    for (const auto& [k, v] : message.headers)
      if (k == name) return v;
    return {};
  };
  Frame f{"ACK", {}, {}};
  const std::string messageId = header("message-id");
  switch (impl_->version) {
    case Version::V1_2: {
      std::string id = header("ack");
      f.headers = {{"id", id.empty() ? messageId : id}};
      break;
    }
    case Version::V1_1:
      f.headers = {{"subscription", sub.id()}, {"message-id", messageId}};
      break;
    case Version::V1_0:
      f.headers = {{"message-id", messageId}};
      break;
  }
  Ack ack;
  ack.conn_ = impl_;
  ack.frame_ = encodeFrame(f, impl_->version);
  return ack;
}

void sendAcks(std::vector<Ack>& acks) {
  // Runs of one connection's acknowledgements become one write.
  for (std::size_t i = 0; i < acks.size();) {
    auto impl = std::static_pointer_cast<Connection::Impl>(acks[i].conn_.lock());
    std::string bytes = std::move(acks[i].frame_);
    std::size_t j = i + 1;
    for (; j < acks.size(); ++j) {
      if (acks[j].conn_.owner_before(acks[i].conn_) || acks[i].conn_.owner_before(acks[j].conn_))
        break;
      bytes += acks[j].frame_;
    }
    if (impl)
      asio::post(impl->sock.get_executor(),
                 [impl, bytes = std::move(bytes)]() mutable { impl->send(std::move(bytes)); });
    i = j;
  }
  acks.clear();
}

asio::awaitable<std::expected<void, Error>> Connection::unsubscribe(Subscription& sub) {
  co_return co_await asio::co_spawn(impl_->sock.get_executor(),
                                    Impl::unsubscribe(impl_, sub.id(), sub.shared_),
                                    asio::use_awaitable);
}

void Connection::finish(milliseconds limit) {
  asio::post(impl_->sock.get_executor(), [impl = impl_, limit] { impl->finish(limit); });
}

asio::awaitable<std::expected<void, Error>> Connection::disconnect() {
  co_return co_await asio::co_spawn(impl_->sock.get_executor(), Impl::disconnect(impl_),
                                    asio::use_awaitable);
}

}  // namespace brokerdrain::stomp
