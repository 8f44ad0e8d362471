#include "callpulse/ws_endpoint.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "callpulse/metrics.h"
#include "callpulse/tls.h"
#include "callpulse/ws_admission.h"
#include "callpulse/ws_frame.h"
#include "callpulse/ws_handshake.h"
#include "common/connection_cap.h"
#include "common/fd.h"
#include "common/listen_address.h"
#include "common/logf.h"

namespace callpulse {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Beast's own default; longer request heads get 431.
constexpr std::uint32_t kHeaderLimit = 8 * 1024;

std::int64_t nowNs() {
  return Clock::now().time_since_epoch().count();
}

class WsSession;

// The connections sent to since the relay last went idle (see WsEndpoint::pushQueued), and
// those whose send of the current broadcast is not yet complete. Broadcasts come from one
// thread, but the lock keeps that an assumption nothing depends on.
struct RecentSends {
  std::mutex mu;
  std::vector<std::shared_ptr<WsSession>> conns;
  std::vector<std::shared_ptr<WsSession>> partial;

  void add(std::shared_ptr<WsSession> conn) {
    std::lock_guard lock(mu);
    conns.push_back(std::move(conn));
  }
  void addPartial(std::shared_ptr<WsSession> conn) {
    std::lock_guard lock(mu);
    partial.push_back(std::move(conn));
  }
  void pushAll();
  // Writes out what the broadcast's sends left, on the calling thread, until every one has
  // reported or `deadline` has passed.
  void finish(SendGroup& group, std::size_t queued, Clock::time_point deadline);
};

// What every session shares with its endpoint.
struct SessionLinks {
  // Weak: the hub holds the connection, and neither may keep the other alive.
  std::weak_ptr<WsHub> hub;
  // Where the session lists itself when it has sent (see RecentSends).
  std::shared_ptr<RecentSends> recent;
  // How long a client may have had nothing from us before it is pinged; zero: never.
  std::chrono::milliseconds pingInterval{};
};

// One upgraded client connection.
//
// Two threads write to its socket: the event loop's, whose broadcasts go straight to the
// socket (one send() when the socket takes the frame whole, which under load is nearly
// always), and the endpoint's, which answers the client's pings and close and sends our
// own pings. Whole frames never interleave because every write passes `mu_`, and a frame
// the socket takes only partly waits in `queue_`, with everything written after it, until
// the endpoint's thread has written it out. The descriptor is shut down by either thread
// but closed only by the endpoint's, under `mu_`, so the other never writes to a reused
// number.
class WsSession : public WsConn, public std::enable_shared_from_this<WsSession> {
 public:
  // `tls` is null for a plain connection; `ext` is the extension the client follows.
  WsSession(tcp::socket&& socket, std::unique_ptr<TlsChannel> tls, std::string ext,
            SessionLinks links)
      : socket_(std::move(socket)),
        tls_(std::move(tls)),
        deadlineTimer_(socket_.get_executor()),
        pingTimer_(socket_.get_executor()),
        hub_(std::move(links.hub)),
        ext_(std::move(ext)),
        recent_(std::move(links.recent)),
        pingInterval_(links.pingInterval) {}

  // Endpoint thread: writes the handshake answer, then files the connection in the hub and
  // reads what the client sends, starting with `early` (bytes that came with the request).
  void start(std::string answer, std::string early) {
    if (tls_) {
      std::string wire;
      if (!tls_->seal(answer, wire)) return end();
      answer = std::move(wire);
    }
    auto text = std::make_shared<std::string>(std::move(answer));
    net::async_write(socket_, net::buffer(*text),
                     [self = shared_from_this(), text, early = std::move(early)](
                         error_code ec, std::size_t) mutable {
                       // A client gone before the answer was out never counts as connected.
                       if (ec) return self->end();
                       self->lastSentNs_ = nowNs();
                       if (auto hub = self->hub_.lock()) hub->registerConn(self->ext_, self);
                       common::logf("WS connected: %s", self->ext_);
                       self->armPing();
                       if (!self->onBytes(early)) return;
                       self->readLoop();
                     });
  }

  Sent send(const WireFrame& frame, Clock::time_point deadline,
            const std::shared_ptr<SendGroup>& group, std::size_t slot) override {
    std::unique_lock lock(mu_);
    if (closed_ || closing_) return Sent::Failed;
    // Over TLS each client has its own records: the frame is sealed here, under the lock,
    // so that records reach the socket in the order they were made.
    WireFrame sealed;
    if (tls_) {
      auto records = std::make_shared<std::string>();
      if (!tls_->seal(*frame, *records)) return Sent::Failed;
      sealed = std::move(records);
    }
    const WireFrame& wire = tls_ ? sealed : frame;
    std::size_t offset = 0;
    if (queue_.empty()) {
      ssize_t n =
          ::send(socket_.native_handle(), wire->data(), wire->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Sent::Failed;
      lastSentNs_ = nowNs();
      if (n == static_cast<ssize_t>(wire->size())) {
        lock.unlock();
        if (!recentListed_.exchange(true)) recent_->add(shared_from_this());
        return Sent::Whole;
      }
      offset = n < 0 ? 0 : static_cast<std::size_t>(n);
    }
    queue_.push_back({wire, offset, deadline, group, slot});
    lock.unlock();
    // The broadcasting thread finishes it (RecentSends::finish): handing it to the
    // endpoint's thread would cost two thread wake-ups per late send.
    recent_->addPartial(shared_from_this());
    return Sent::Queued;
  }

  // Any thread: the descriptor to wait on for writing while frames are queued, else -1.
  int queuedFd() {
    std::lock_guard lock(mu_);
    return closed_ || queue_.empty() ? -1 : socket_.native_handle();
  }

  // Any thread: writes queued frames until the socket would block.
  void writeQueued() {
    std::vector<Pending> done, failed;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      writeLocked(done, failed);
    }
    report(done, failed);
  }

  // Any thread: shuts the connection down if its oldest queued frame is late.
  void expireLate() {
    std::vector<Pending> failed;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty() || queue_.front().deadline > Clock::now()) return;
      failed = shutDownLocked();
    }
    metrics().dropped(Drop::WriteDeadline);
    reportFailed(failed);
  }

  // Any thread: shuts the connection down; the endpoint's read then ends the session.
  void close() override {
    std::vector<Pending> failed;
    {
      std::lock_guard lock(mu_);
      failed = shutDownLocked();
    }
    reportFailed(failed);
  }

  // Event loop thread: sends what Nagle's algorithm holds back, if anything.
  void push() {
    recentListed_ = false;
    std::lock_guard lock(mu_);
    if (!closed_) flushLocked(true);
  }

 private:
  struct Pending {
    WireFrame frame;
    std::size_t offset = 0;
    Clock::time_point deadline;
    std::shared_ptr<SendGroup> group;  // null for our own control frames
    std::size_t slot = 0;
  };

  // Setting TCP_NODELAY sends what is queued; clearing it again brings Nagle back. With
  // `onlyIfHeld`, only when the kernel holds unsent bytes.
  void flushLocked(bool onlyIfHeld) {
    int fd = socket_.native_handle(), unsent = 0;
    if (onlyIfHeld && (::ioctl(fd, SIOCOUTQNSD, &unsent) != 0 || unsent == 0)) return;
    for (int on : {1, 0}) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }

  // Marks the connection dead and hands back the sends that now fail.
  std::vector<Pending> shutDownLocked() {
    if (closed_) return {};
    closed_ = true;
    ::shutdown(socket_.native_handle(), SHUT_RDWR);
    std::vector<Pending> failed(std::make_move_iterator(queue_.begin()),
                                std::make_move_iterator(queue_.end()));
    queue_.clear();
    return failed;
  }

  static void reportFailed(std::vector<Pending>& failed) {
    for (auto& p : failed)
      if (p.group) p.group->report(p.slot, false);
  }

  // Endpoint thread: a control frame of ours, queued behind any partly written message and
  // flushed at once rather than held by Nagle's algorithm.
  void sendControl(std::string bytes) {
    std::unique_lock lock(mu_);
    if (closed_) return;
    if (tls_) {
      std::string wire;
      auto sealed = tls_->seal(bytes, wire);
      bytes = std::move(wire);
      if (!sealed) {
        auto failed = shutDownLocked();
        lock.unlock();
        return reportFailed(failed);
      }
    }
    sendWireLocked(lock, std::move(bytes));
  }

  // Endpoint thread: bytes ready for the socket, under `lock` (which it may release).
  void sendWireLocked(std::unique_lock<std::mutex>& lock, std::string bytes) {
    if (bytes.empty()) return;
    lastSentNs_ = nowNs();
    std::size_t offset = 0;
    if (queue_.empty()) {
      ssize_t n =
          ::send(socket_.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n == static_cast<ssize_t>(bytes.size())) return flushLocked(false);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        auto failed = shutDownLocked();
        lock.unlock();
        return reportFailed(failed);
      }
      offset = n < 0 ? 0 : static_cast<std::size_t>(n);
    }
    // Our control frames wait as long as a message may: a client that does not read them
    // is dropped like one that does not read messages.
    queue_.push_back({std::make_shared<const std::string>(std::move(bytes)), offset,
                      Clock::now() + kWriteTimeout, nullptr, 0});
    lock.unlock();
    drain();
  }

  // Endpoint thread: writes queued frames until the socket would block, then waits for it.
  void drain() {
    std::vector<Pending> done, failed;
    bool finished = false;
    {
      std::lock_guard lock(mu_);
      if (closed_ || waitingToWrite_) return;
      writeLocked(done, failed);
      if (!closed_ && !queue_.empty()) {
        waitingToWrite_ = true;
        socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](error_code) {
          {
            std::lock_guard lock(self->mu_);
            self->waitingToWrite_ = false;
          }
          self->drain();
        });
      }
      if (!closed_) armDeadlineLocked();
      finished = closing_ && queue_.empty();
    }
    report(done, failed);
    if (finished) end();
  }

  void writeLocked(std::vector<Pending>& done, std::vector<Pending>& failed) {
    while (!queue_.empty()) {
      Pending& p = queue_.front();
      ssize_t n = ::send(socket_.native_handle(), p.frame->data() + p.offset,
                         p.frame->size() - p.offset, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
      if (n < 0) {
        failed = shutDownLocked();
        return;
      }
      p.offset += static_cast<std::size_t>(n);
      if (p.offset < p.frame->size()) continue;
      done.push_back(std::move(p));
      queue_.pop_front();
    }
    // What waited here is late already; do not let Nagle hold it longer.
    if (!done.empty()) flushLocked(true);
  }

  static void report(std::vector<Pending>& done, std::vector<Pending>& failed) {
    for (auto& p : done)
      if (p.group) p.group->report(p.slot, true);
    reportFailed(failed);
  }

  // Endpoint thread: the deadline timer follows the oldest queued frame. Frames queue in
  // the order of their deadlines, so that one is always the first to be late.
  void armDeadlineLocked() {
    if (queue_.empty()) {
      deadlineTimer_.cancel();
      return;
    }
    deadlineTimer_.expires_at(queue_.front().deadline);
    deadlineTimer_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec) return;
      std::vector<Pending> failed;
      {
        std::lock_guard lock(self->mu_);
        if (self->queue_.empty() || self->queue_.front().deadline > Clock::now()) return;
        failed = self->shutDownLocked();
      }
      metrics().dropped(Drop::WriteDeadline);
      reportFailed(failed);
      self->end();
    });
  }

  void readLoop() {
    socket_.async_read_some(net::buffer(readBuffer_),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              if (ec) return self->end();
                              std::string_view bytes(self->readBuffer_.data(), n);
                              if (!self->tls_) {
                                if (!self->onBytes(bytes)) return;
                              } else if (!self->onTlsBytes(bytes)) {
                                return;
                              }
                              self->readLoop();
                            });
  }

  // Endpoint thread: opens the client's records; what TLS itself answers (a key update, an
  // alert) goes out in order with our frames. False once the session is ending.
  bool onTlsBytes(std::string_view bytes) {
    std::string plain, wire;
    std::unique_lock lock(mu_);
    if (closed_) {
      lock.unlock();
      end();
      return false;
    }
    auto opened = tls_->receive(bytes, plain, wire);
    sendWireLocked(lock, std::move(wire));
    if (lock.owns_lock()) lock.unlock();
    if (!opened) {
      end();
      return false;
    }
    return onBytes(plain);
  }

  // What the client sent: data is dropped (text once checked to be UTF-8), pings
  // answered, a close answered and the connection ended. False once the session is ending.
  bool onBytes(std::string_view bytes) {
    if (bytes.empty()) return true;
    std::vector<ControlFrame> controls;
    auto ok = reader_.feed(bytes, controls);
    for (auto& c : controls) {
      if (c.opcode == Opcode::Ping) {
        sendControl(encodeControlFrame(Opcode::Pong, c.payload));
      } else if (c.opcode == Opcode::Pong) {
        unansweredPings_ = 0;
      } else if (c.opcode == Opcode::Close) {
        // A valid code is echoed; a code that may not be sent or a reason that is not
        // UTF-8 is answered as the protocol error it is.
        closeWith(answerClose(c.payload));
        return false;
      }
    }
    if (!ok) {
      closeWith(encodeCloseFrame(ok.error()));
      return false;
    }
    return true;
  }

  // Sends our close frame and ends the session once it is out (or late).
  void closeWith(std::string frame) {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    sendControl(std::move(frame));
    std::lock_guard lock(mu_);
    if (closed_ || queue_.empty())
      net::post(socket_.get_executor(), [self = shared_from_this()] { self->end(); });
  }

  // Endpoint thread: leaves the hub and closes the descriptor. Runs at most once in effect.
  void end() {
    if (auto hub = hub_.lock()) hub->unregisterConn(ext_, shared_from_this());
    std::vector<Pending> failed;
    {
      std::lock_guard lock(mu_);
      failed = shutDownLocked();
      error_code ignored;
      socket_.close(ignored);
    }
    reportFailed(failed);
    deadlineTimer_.cancel();
    pingTimer_.cancel();
  }

  void armPing() {
    if (pingInterval_.count() <= 0) return;
    auto idleSince = Clock::time_point(Clock::duration(lastSentNs_.load()));
    pingTimer_.expires_at(std::max(idleSince + pingInterval_, Clock::now()));
    pingTimer_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec) return;
      self->onPingTimer();
    });
  }

  void onPingTimer() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
    }
    if (unansweredPings_ >= 2) {
      common::logf("WS client missed two pings, dropped: %s", ext_);
      metrics().dropped(Drop::MissedPings);
      return end();
    }
    auto idleSince = Clock::time_point(Clock::duration(lastSentNs_.load()));
    if (Clock::now() - idleSince >= pingInterval_) {
      ++unansweredPings_;
      sendControl(encodeControlFrame(Opcode::Ping));
    }
    armPing();
  }

  tcp::socket socket_;
  // Shared by both threads, under mu_.
  std::mutex mu_;
  std::unique_ptr<TlsChannel> tls_;  // null for plain connections
  bool closed_ = false;              // shut down: nothing more is written
  bool closing_ = false;             // our close frame is queued: no more messages
  bool waitingToWrite_ = false;      // drain() waits for the socket
  std::deque<Pending> queue_;
  std::atomic<bool> recentListed_ = false;
  std::atomic<Clock::rep> lastSentNs_ = 0;  // steady clock, when we last wrote to it
  // Endpoint thread only.
  net::steady_timer deadlineTimer_;
  net::steady_timer pingTimer_;
  ClientFrameReader reader_;
  int unansweredPings_ = 0;
  std::array<char, 4096> readBuffer_{};
  std::weak_ptr<WsHub> hub_;  // weak: see SessionLinks
  std::string ext_;
  std::shared_ptr<RecentSends> recent_;
  std::chrono::milliseconds pingInterval_;
};

void RecentSends::pushAll() {
  std::vector<std::shared_ptr<WsSession>> now;
  {
    std::lock_guard lock(mu);
    now.swap(conns);
  }
  for (auto& conn : now) conn->push();
}

void RecentSends::finish(SendGroup& group, std::size_t queued, Clock::time_point deadline) {
  // The clients that took their message whole get it now, not after the slow ones.
  pushAll();
  std::vector<std::shared_ptr<WsSession>> late;
  {
    std::lock_guard lock(mu);
    late.swap(partial);
  }
  std::vector<pollfd> polls;
  std::vector<WsSession*> polled;
  while (!group.complete(queued)) {
    polls.clear();
    polled.clear();
    for (auto& conn : late) {
      if (int fd = conn->queuedFd(); fd >= 0) {
        polls.push_back({fd, POLLOUT, 0});
        polled.push_back(conn.get());
      }
    }
    // Nothing left to write: the outcomes are reported, or about to be by the endpoint's
    // thread (which may have written a frame out with a control frame of its own).
    if (polls.empty()) break;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      for (auto* conn : polled) conn->expireLate();
      continue;
    }
    if (::poll(polls.data(), polls.size(), static_cast<int>(left.count())) < 0 && errno != EINTR)
      break;
    for (std::size_t i = 0; i < polls.size(); ++i)
      if (polls[i].revents != 0) polled[i]->writeQueued();
  }
  group.wait(queued);
}

struct Shared {
  std::shared_ptr<WsHub> hub;
  std::shared_ptr<const Settings> settings;
  std::shared_ptr<RecentSends> recent = std::make_shared<RecentSends>();
  std::chrono::milliseconds pingInterval{};
  std::shared_ptr<RefusalLog> refusals = std::make_shared<RefusalLog>();
  std::chrono::milliseconds handshakeDeadline{};
  std::shared_ptr<common::ConnectionCap> handshaking;
};

// A place among the connections that have not yet sent a whole request, shown in the
// metrics while it is held.
class RequestSlot {
 public:
  explicit RequestSlot(common::ConnectionSlot slot) : slot_(std::move(slot)) {
    ++metrics().awaitingRequest;
  }
  ~RequestSlot() { --metrics().awaitingRequest; }
  RequestSlot(const RequestSlot&) = delete;
  RequestSlot& operator=(const RequestSlot&) = delete;

 private:
  common::ConnectionSlot slot_;
};

// A TLS connection as Beast's HTTP reader and writer see it, until the upgrade: records
// are opened as they arrive and our answers sealed, all on the endpoint's thread. The
// WebSocket session then takes the socket and the TLS state over.
class TlsStream {
 public:
  using executor_type = tcp::socket::executor_type;

  TlsStream(tcp::socket&& socket, std::unique_ptr<TlsChannel> tls)
      : socket_(std::move(socket)), tls_(std::move(tls)) {}

  executor_type get_executor() { return socket_.get_executor(); }
  tcp::socket& socket() { return socket_; }
  std::unique_ptr<TlsChannel> takeChannel() { return std::move(tls_); }
  // Application data opened but not yet read.
  std::string takePlain() { return std::exchange(plain_, {}); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) { readSome(b, std::move(handler)); }, token,
        buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          std::string plain(net::buffer_size(b), '\0');
          net::buffer_copy(net::buffer(plain), b);
          auto wire = std::make_shared<std::string>();
          if (!tls_->seal(plain, *wire))
            return net::post(socket_.get_executor(), [h = std::move(handler)]() mutable {
              h(make_error_code(net::error::connection_aborted), 0);
            });
          net::async_write(socket_, net::buffer(*wire),
                           [wire, n = plain.size(), h = std::move(handler)](
                               error_code ec, std::size_t) mutable { h(ec, ec ? 0 : n); });
        },
        token, buffers);
  }

 private:
  template <class Buffers, class Handler>
  void readSome(const Buffers& buffers, Handler handler) {
    if (!plain_.empty() || failure_) {
      std::size_t n = net::buffer_copy(buffers, net::buffer(plain_));
      plain_.erase(0, n);
      error_code ec = n > 0 ? error_code() : failure_;
      return net::post(socket_.get_executor(),
                       [h = std::move(handler), ec, n]() mutable { h(ec, n); });
    }
    socket_.async_read_some(net::buffer(raw_), [this, buffers, h = std::move(handler)](
                                                   error_code ec, std::size_t n) mutable {
      if (ec) {
        failure_ = ec;
        return readSome(buffers, std::move(h));
      }
      auto wire = std::make_shared<std::string>();
      // A failed handshake (say, a client that does not trust our certificate) ends
      // the connection like any other that ends early: quietly.
      if (!tls_->receive(std::string_view(raw_.data(), n), plain_, *wire))
        failure_ = make_error_code(net::error::connection_aborted);
      if (wire->empty()) return readSome(buffers, std::move(h));
      net::async_write(socket_, net::buffer(*wire),
                       [this, wire, buffers, h = std::move(h)](error_code ec, std::size_t) mutable {
                         if (ec && !failure_) failure_ = ec;
                         readSome(buffers, std::move(h));
                       });
    });
  }

  tcp::socket socket_;
  std::unique_ptr<TlsChannel> tls_;
  std::string plain_;
  error_code failure_;
  std::array<char, 16 * 1024 + 512> raw_{};
};

tcp::socket& tcpOf(tcp::socket& s) {
  return s;
}
tcp::socket& tcpOf(TlsStream& s) {
  return s.socket();
}

// One HTTP connection until it is upgraded or closed; `Stream` is the plain socket or TLS.
template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(Stream&& socket, std::shared_ptr<const Shared> shared,
              std::unique_ptr<RequestSlot> slot)
      : socket_(std::move(socket)),
        shared_(std::move(shared)),
        slot_(std::move(slot)),
        deadline_(tcpOf(socket_).get_executor()) {}

  void run() { readRequest(); }

 private:
  // Closes the connection, counted but not logged, if it is still here `after` from now:
  // a client that sends nothing, or stops in the middle of its TLS handshake or its
  // request, would otherwise hold a descriptor for ever.
  void armDeadline(std::chrono::milliseconds after) {
    deadline_.expires_after(after);
    deadline_.async_wait([weak = this->weak_from_this()](error_code ec) {
      auto self = weak.lock();
      // A timer re-armed since, or cancelled, has a later expiry or an error.
      if (ec || !self || self->deadline_.expiry() > Clock::now()) return;
      metrics().closedBeforeRequest(EarlyClose::HandshakeDeadline);
      self->closeSocket();
    });
  }

  void readRequest() {
    armDeadline(shared_->handshakeDeadline);
    head_ = false;
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    http::async_read(socket_, buffer_, *parser_,
                     [self = this->shared_from_this()](error_code ec, std::size_t) {
                       if (ec) return self->readFailed(ec);
                       // Our answer is small; one the client does not take is not waited
                       // for longer than a message would be.
                       self->armDeadline(kWriteTimeout);
                       self->handle(self->parser_->get());
                     });
  }

  // A request that cannot be read whole gets an answer when it is the client's fault;
  // a connection that ends or fails is closed quietly.
  void readFailed(error_code ec) {
    if (ec == http::error::header_limit)
      return replyAndClose(http::status::request_header_fields_too_large,
                           "request header fields too large\n");
    if (ec == http::error::body_limit)
      return replyAndClose(http::status::payload_too_large, "request body too large\n");
    if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message)
      return replyAndClose(http::status::bad_request, "bad request\n");
    closeSocket();
  }

  void handle(http::request<http::string_body>& req) {
    head_ = req.method() == http::verb::head;
    keepAlive_ = req.keep_alive();
    version_ = req.version();
    std::string_view target(req.target().data(), req.target().size());
    auto parsed = parseTarget(target);
    if (!parsed) return replyAndClose(http::status::bad_request, "bad request target\n");
    if (parsed->path != kWsPath) return reply(http::status::not_found, "404 page not found\n");

    auto header = [&](http::field f) -> std::optional<std::string_view> {
      auto it = req.find(f);
      if (it == req.end()) return std::nullopt;
      return std::string_view(it->value().data(), it->value().size());
    };
    // Repeated lines are one list, as HTTP reads them: two lines name two protocols, which
    // is refused like "a, b".
    std::string protocols;
    std::size_t protocolLines = 0;
    for (auto [it, end] = req.equal_range(http::field::sec_websocket_protocol); it != end; ++it)
      protocols +=
          (protocolLines++ ? ", " : "") + std::string(it->value().data(), it->value().size());
    std::optional<std::string_view> protocol;
    if (protocolLines > 0) protocol = protocols;
    Admission a = admit(target, protocol, *shared_->settings);
    if (!a.admitted) {
      std::string_view reason(a.body);
      if (reason.ends_with('\n')) reason.remove_suffix(1);
      for (const auto& line : shared_->refusals->refused(peerText(), reason)) common::logLine(line);
      metrics().refused(reason == "missing ext" ? Refusal::MissingExt : Refusal::Unauthorized);
      return reply(static_cast<http::status>(a.status), a.body);
    }

    auto key = header(http::field::sec_websocket_key);
    auto refusal = checkHandshake(
        {.method = std::string_view(req.method_string().data(), req.method_string().size()),
         .version = req.version(),
         .upgrade = header(http::field::upgrade),
         .connection = header(http::field::connection),
         .key = key,
         .wsVersion = header(http::field::sec_websocket_version)});
    if (refusal) {
      metrics().refused(Refusal::BadHandshake);
      keepAlive_ = false;
      return reply(static_cast<http::status>(refusal->status), refusal->body,
                   refusal->status == 426 ? "13" : "");
    }

    // Upgraded: the WebSocket session's own deadlines and pings take over, and the place
    // among the connections awaiting a request is free.
    deadline_.cancel();
    slot_.reset();
    std::string early(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    std::unique_ptr<TlsChannel> tls;
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      early += socket_.takePlain();
      tls = socket_.takeChannel();
    }
    auto session = std::make_shared<WsSession>(
        std::move(tcpOf(socket_)), std::move(tls), std::move(a.ext),
        SessionLinks{shared_->hub, shared_->recent, shared_->pingInterval});
    session->start(switchingProtocolsAnswer(*key, a.protocol), std::move(early));
  }

  // "192.0.2.7:50312" or "[2001:db8::7]:50312"; IPv4 clients of the dual-stack socket show
  // their IPv4 address.
  std::string peerText() {
    error_code ec;
    auto peer = tcpOf(socket_).remote_endpoint(ec);
    if (ec) return "unknown peer";
    auto addr = peer.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
      addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
    std::string port = std::to_string(peer.port());
    return addr.is_v6() ? "[" + addr.to_string() + "]:" + port : addr.to_string() + ":" + port;
  }

  void replyAndClose(http::status status, std::string body) {
    keepAlive_ = false;
    reply(status, std::move(body));
  }

  // A plain-text answer; HEAD gets the same head and no body.
  void reply(http::status status, std::string body, std::string_view wsVersion = {}) {
    auto res = std::make_shared<http::response<http::string_body>>(status, version_);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->set("X-Content-Type-Options", "nosniff");
    if (!wsVersion.empty()) res->set(http::field::sec_websocket_version, wsVersion);
    res->keep_alive(keepAlive_);
    res->body() = std::move(body);
    res->prepare_payload();
    if (head_) res->body().clear();  // Content-Length still tells a GET's length
    http::async_write(socket_, *res,
                      [self = this->shared_from_this(), res](error_code ec, std::size_t) {
                        if (ec || !res->keep_alive()) return self->closeSocket();
                        self->readRequest();
                      });
  }

  void closeSocket() {
    deadline_.cancel();
    error_code ignored;
    tcpOf(socket_).shutdown(tcp::socket::shutdown_send, ignored);
    tcpOf(socket_).close(ignored);
  }

  Stream socket_;
  std::shared_ptr<const Shared> shared_;
  std::unique_ptr<RequestSlot> slot_;
  net::steady_timer deadline_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool head_ = false;
  bool keepAlive_ = true;
  unsigned version_ = 11;
};

// A socket for `listen` and where to bind it; the socket is missing when it could not be
// made, and errno says why. Every interface is IPv6 with IPv4 mapped in, or IPv4 alone where
// IPv6 is missing.
std::pair<common::Fd, tcp::endpoint> socketFor(const common::ListenAddress& listen) {
  if (listen.everyInterface()) {
    common::Fd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd) return {std::move(fd), tcp::endpoint(net::ip::address_v6::any(), listen.port)};
    return {common::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)),
            tcp::endpoint(net::ip::address_v4::any(), listen.port)};
  }
  error_code ec;
  tcp::endpoint where(net::ip::make_address(listen.ip, ec), listen.port);
  return {common::Fd(::socket(where.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0)), where};
}

}  // namespace

struct WsEndpoint::Impl {
  explicit Impl(net::io_context& io) : ioc(io), acceptor(io), retry(io), hangup(io) {}

  net::io_context& ioc;
  tcp::acceptor acceptor;
  net::steady_timer retry;
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::thread thread;
  // With TLS: what new connections are served with. Each connection keeps the context it
  // started with, so a reload never touches connected clients.
  TlsContext tls;
  std::string certificateFile, keyFile;
  net::signal_set hangup;

  // SIGHUP: certificate renewals reach new connections without a restart.
  void awaitHangup() {
    hangup.async_wait([this](error_code ec, int) {
      if (ec) return;
      // Files that load but cannot serve (out of their dates; a key of another
      // certificate is refused by the load) would fail every new client: keep the old.
      auto loaded = loadTlsContext(certificateFile, keyFile);
      if (loaded) {
        if (auto dated = checkCertificateDates(*loaded, certificateFile); !dated)
          loaded = std::unexpected(dated.error());
      }
      if (loaded) {
        tls = std::move(*loaded);
        common::logf("TLS certificate reloaded from %s", certificateFile);
      } else {
        common::logf("TLS reload failed, still serving the previous certificate: %s",
                     loaded.error().message);
      }
      awaitHangup();
    });
  }

  void serve(tcp::socket&& socket, std::unique_ptr<RequestSlot> slot) {
    if (!tls)
      return std::make_shared<HttpSession<tcp::socket>>(std::move(socket), shared, std::move(slot))
          ->run();
    auto channel = TlsChannel::accept(tls);
    if (!channel) {
      common::logf("WS client not served: %s", channel.error().message);
      return;
    }
    std::make_shared<HttpSession<TlsStream>>(TlsStream(std::move(socket), std::move(*channel)),
                                             shared, std::move(slot))
        ->run();
  }

  // Waits for a client, then takes it with accept4 so that its descriptor is
  // close-on-exec from the start.
  void acceptNext() {
    acceptor.async_wait(tcp::acceptor::wait_read, [this](error_code ec) {
      if (ec == net::error::operation_aborted) return;
      int fd =
          ec ? -1
             : ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (!ec &&
            (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR))
          return acceptNext();
        // Out of descriptors and the like pass; try again shortly rather than stop serving.
        retry.expires_after(std::chrono::milliseconds(50));
        retry.async_wait([this](error_code e) {
          if (!e) acceptNext();
        });
        return;
      }
      common::Fd owned(fd);
      // Past the limit of connections still to send their request, a new one is closed at
      // once: a crowd of silent or half-sent connections cannot use up our descriptors.
      auto slot = shared->handshaking->admit();
      if (!slot) {
        metrics().closedBeforeRequest(EarlyClose::HandshakeLimit);
        return acceptNext();
      }
      tcp::socket socket(ioc);
      error_code assignEc;
      socket.assign(acceptor.local_endpoint().protocol(), owned.get(), assignEc);
      if (!assignEc) {
        owned.release();  // the socket owns it now
        // Nagle's algorithm stays on: while a client has not yet acknowledged a message,
        // the next ones for it wait in the kernel and leave as one segment once it has.
        // Under load that cuts the segments to build, deliver and wake the client for
        // several fold; when the relay goes idle, pushQueued() sends whatever is held.
        serve(std::move(socket), std::make_unique<RequestSlot>(std::move(*slot)));
      }
      acceptNext();
    });
  }

  // With TLS: the certificate and key the settings name.
  std::expected<void, common::Error> loadTls(const Settings& s) {
    if (s.tlsCertificateFile.empty()) return {};
    auto loaded = loadTlsContext(s.tlsCertificateFile, s.tlsKeyFile);
    if (!loaded) return std::unexpected(loaded.error());
    tls = std::move(*loaded);
    certificateFile = s.tlsCertificateFile;
    keyFile = s.tlsKeyFile;
    common::logf("WebSocket TLS certificate from %s", s.tlsCertificateFile);
    return {};
  }

  // Opens the listening socket, so that a port that is taken is reported at once.
  std::expected<void, common::Error> listenOn(const common::ListenAddress& listen) {
    const std::string shown = common::listenAddressText(listen);
    common::logf("WebSocket listening on %s", shown);
    auto [fd, where] = socketFor(listen);
    error_code ec;
    auto fail = [&](const char* step) {
      return std::unexpected(
          common::Error{"listen tcp " + shown + ": " + step + ": " + ec.message()});
    };
    if (!fd) {
      ec = error_code(errno, boost::system::system_category());
      return fail("socket");
    }
    acceptor.assign(where.protocol(), fd.get(), ec);
    if (ec) return fail("socket");
    fd.release();  // the acceptor owns it now
    if (listen.everyInterface() && where.protocol() == tcp::v6())
      acceptor.set_option(net::ip::v6_only(false), ec);
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
    acceptor.bind(where, ec);
    if (ec) return fail("bind");
    acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen");
    acceptor.non_blocking(true, ec);
    return {};
  }

  // Hands the hub the wait for slow clients, then accepts clients and, with TLS, reloads
  // the certificate on SIGHUP, once the thread runs `ioc`.
  std::expected<void, common::Error> startAccepting() {
    // A broadcast that waits for a slow client lets the others have their messages first.
    shared->hub->setWaiter([recent = shared->recent](SendGroup& group, std::size_t queued,
                                                     Clock::time_point deadline) {
      recent->finish(group, queued, deadline);
    });
    acceptNext();
    if (tls) awaitHangup();
    return {};
  }

  // With TLS, SIGHUP is ours before the certificate is first read: one that comes while
  // the process starts (a renewal hook racing a restart) is queued until the thread runs,
  // then reloads, instead of ending the process.
  std::expected<void, common::Error> catchHangup(const Settings& s) {
    if (s.tlsCertificateFile.empty()) return {};
    error_code ec;
    hangup.add(SIGHUP, ec);
    if (ec) return std::unexpected(common::Error{"cannot catch SIGHUP: " + ec.message()});
    return {};
  }

  void startThread() {
    thread = std::thread([&io = ioc] {
      // The one place that runs the I/O context. Nothing of ours throws; should Asio, the
      // endpoint has stopped serving, and the process ends.
      try {
        auto work = net::make_work_guard(io);
        io.run();
      } catch (const std::exception& e) {
        common::logf("WebSocket endpoint failed: %s", e.what());
        std::_Exit(1);
      }
    });
  }
};

WsEndpoint::WsEndpoint(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

void WsEndpoint::pushQueued() {
  impl_->shared->recent->pushAll();
}

WsEndpoint::~WsEndpoint() {
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // The lists hold connections that hold the lists.
  std::vector<std::shared_ptr<WsSession>> conns, partial;
  std::lock_guard lock(impl_->shared->recent->mu);
  conns.swap(impl_->shared->recent->conns);
  partial.swap(impl_->shared->recent->partial);
}

std::expected<std::unique_ptr<WsEndpoint>, common::Error> WsEndpoint::start(
    net::io_context& io, std::shared_ptr<WsHub> hub, std::shared_ptr<const Settings> settings,
    EndpointOptions options) {
  auto impl = std::make_unique<Impl>(io);
  impl->shared->hub = std::move(hub);
  impl->shared->settings = std::move(settings);
  impl->shared->pingInterval = options.pingInterval;
  impl->shared->handshakeDeadline = options.handshakeDeadline;
  impl->shared->handshaking = common::ConnectionCap::make(options.handshakeLimit);
  const Settings& s = *impl->shared->settings;

  auto listen = wsListenAddress(s);
  if (!listen) return std::unexpected(listen.error());
  if (options.port != 0) listen->port = options.port;
  if (auto caught = impl->catchHangup(s); !caught) return std::unexpected(caught.error());
  if (auto loaded = impl->loadTls(s); !loaded) return std::unexpected(loaded.error());
  if (auto bound = impl->listenOn(*listen); !bound) return std::unexpected(bound.error());
  if (auto accepting = impl->startAccepting(); !accepting)
    return std::unexpected(accepting.error());
  impl->startThread();
  return std::unique_ptr<WsEndpoint>(new WsEndpoint(std::move(impl)));
}

}  // namespace callpulse
