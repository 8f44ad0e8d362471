#include "callpulse/ws_endpoint.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "callpulse/log.h"
#include "callpulse/ws_admission.h"

namespace callpulse {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

// The socket under one client's WebSocket stream, and the one gate that every byte
// written to it passes. Two writers share the socket: Beast, which writes the handshake
// answer and the control frames it answers with (pongs, the close reply), and the hub,
// whose messages go straight to the socket so that a send the socket takes at once costs
// one system call and no trip through the I/O context. Their frames must never interleave:
// - a message is written straight only while no write of Beast's is under way; otherwise
//   it waits until Beast's writes have settled;
// - while a message is partly written, a write that Beast starts waits until it is out.
// Beast writes each frame with one composed write whose next piece starts inside the
// completion of the piece before, and all of it runs on the one thread that runs the I/O
// context. So outside a completion handler, which is where the hub sends from, "no write
// of Beast's under way" means that no frame of Beast's is half written.
class ClientSocket {
 public:
  using executor_type = tcp::socket::executor_type;

  explicit ClientSocket(tcp::socket&& socket)
      : socket_(std::move(socket)), timer_(socket_.get_executor()) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  tcp::socket& next_layer() noexcept { return socket_; }
  const tcp::socket& next_layer() const noexcept { return socket_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }

  // Beast's writes.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& buffers) {
          if (own_ == Own::writing) {
            // Beast keeps the buffers alive until its handler runs.
            deferred_ = std::make_unique<Deferred<ConstBuffers, decltype(handler)>>(
                buffers, std::move(handler));
            return;
          }
          startBeastWrite(buffers, std::move(handler));
        },
        token, buffers);
  }

  // Writes as much of `frame` as the socket takes without waiting.
  WsConn::Sent send(const WireFrame& frame) {
    if (!socket_.is_open() || own_ != Own::idle) return WsConn::Sent::failed;
    if (beastWriting_) {
      frame_ = frame;
      offset_ = 0;
      own_ = Own::waiting;
      return WsConn::Sent::partly;
    }
    ssize_t n =
        ::send(socket_.native_handle(), frame->data(), frame->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(frame->size())) return WsConn::Sent::whole;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      return WsConn::Sent::failed;
    frame_ = frame;
    offset_ = n < 0 ? 0 : static_cast<std::size_t>(n);
    own_ = Own::writing;
    return WsConn::Sent::partly;
  }

  // Finishes what send() left: the rest goes out through the I/O context, and the socket
  // is closed if it is not out by `deadline`. `keepAlive` owns this socket.
  void finish(std::shared_ptr<void> keepAlive, std::chrono::steady_clock::time_point deadline,
              std::function<void(bool ok)> done) {
    if (own_ == Own::idle) return done(false);
    done_ = std::move(done);
    keepAlive_ = std::move(keepAlive);
    timer_.expires_at(deadline);
    timer_.async_wait([this, keep = keepAlive_, write = ++writeSeq_](error_code ec) {
      // Only the write this timer was set for may be cut short by it.
      if (!ec && writeSeq_ == write && own_ != Own::idle) close();
    });
    if (own_ == Own::writing || !beastWriting_) startOwnWrite();
  }

  // Sends at once what Nagle's algorithm holds back, if anything.
  void push() {
    int unsent = 0;
    if (!socket_.is_open() || ::ioctl(socket_.native_handle(), SIOCOUTQNSD, &unsent) != 0 ||
        unsent == 0)
      return;
    // Setting TCP_NODELAY sends what is queued; clearing it again brings Nagle back.
    for (int on : {1, 0})
      ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }

  void close() {
    error_code ignored;
    if (!socket_.is_open()) return;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  bool recent = false;  // listed in RecentSends

 private:
  enum class Own { idle, waiting, writing };

  // A write of Beast's that waits for a message to be out.
  struct DeferredWrite {
    virtual ~DeferredWrite() = default;
    virtual void start(ClientSocket& socket) = 0;
  };
  template <class Buffers, class Handler>
  struct Deferred : DeferredWrite {
    Deferred(const Buffers& buffers, Handler&& handler)
        : buffers(buffers), handler(std::move(handler)) {}
    void start(ClientSocket& socket) override {
      socket.startBeastWrite(buffers, std::move(handler));
    }
    Buffers buffers;
    Handler handler;
  };

  template <class Buffers, class Handler>
  void startBeastWrite(const Buffers& buffers, Handler&& handler) {
    beastWriting_ = true;
    socket_.async_write_some(
        buffers, [this, h = std::forward<Handler>(handler)](error_code ec, std::size_t n) mutable {
          beastWriting_ = false;
          std::move(h)(ec, n);
          // Beast's frame is done unless its handler went on writing.
          if (!beastWriting_ && own_ == Own::waiting && done_) startOwnWrite();
        });
  }

  void startOwnWrite() {
    own_ = Own::writing;
    net::async_write(socket_, net::buffer(frame_->data() + offset_, frame_->size() - offset_),
                     [this, keep = keepAlive_](error_code ec, std::size_t) {
                       own_ = Own::idle;
                       frame_.reset();
                       timer_.cancel();
                       auto done = std::move(done_);
                       keepAlive_.reset();
                       if (auto deferred = std::move(deferred_)) deferred->start(*this);
                       done(!ec);
                     });
  }

  tcp::socket socket_;
  net::steady_timer timer_;
  bool beastWriting_ = false;
  Own own_ = Own::idle;
  std::uint64_t writeSeq_ = 0;
  WireFrame frame_;
  std::size_t offset_ = 0;
  std::function<void(bool)> done_;
  std::shared_ptr<void> keepAlive_;
  std::unique_ptr<DeferredWrite> deferred_;
};

// Beast ends a connection after the close handshake through this; the socket underneath
// does the work. (Only asynchronous operations are used, so no synchronous teardown.)
template <class TeardownHandler>
void async_teardown(beast::role_type role, ClientSocket& s, TeardownHandler&& handler) {
  websocket::async_teardown(role, s.next_layer(), std::forward<TeardownHandler>(handler));
}

class WsSession;

// The connections sent to since the relay last went idle (see WsEndpoint::pushQueued).
struct RecentSends {
  std::vector<std::shared_ptr<WsSession>> conns;

  void pushAll();
};

// One upgraded client connection. Everything it does runs on the thread that runs the I/O
// context: the read loop that discards what the client sends, and the sends of the hub,
// which runs there too.
class WsSession : public WsConn, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket&& socket, const std::shared_ptr<WsHub>& hub, std::string ext,
            std::shared_ptr<RecentSends> recent)
      : ws_(std::move(socket)), hub_(hub), ext_(std::move(ext)), recent_(std::move(recent)) {}

  void accept(http::request<http::string_body> req, std::string protocol) {
    ws_.set_option(websocket::stream_base::decorator(
        [protocol = std::move(protocol)](websocket::response_type& res) {
          // Named in the upgrade only, not in a refusal of a bad handshake.
          if (res.result() == http::status::switching_protocols)
            res.set(http::field::sec_websocket_protocol, protocol);
        }));
    // Whatever a client sends is read in small pieces and thrown away, so no message is
    // too large and none is held in memory.
    ws_.read_message_max(0);
    auto self = shared_from_this();
    auto request = std::make_shared<http::request<http::string_body>>(std::move(req));
    ws_.async_accept(*request, [self, request](error_code ec) {
      // A failed handshake has been answered with an error status already.
      if (ec) return self->socket().close();
      if (auto hub = self->hub_.lock()) hub->Register(self->ext_, self);
      logf("WS connected: %s", self->ext_);
      self->readLoop();
    });
  }

  Sent send(const WireFrame& frame) override {
    Sent sent = socket().send(frame);
    if (sent == Sent::whole && !socket().recent) {
      socket().recent = true;
      recent_->conns.push_back(shared_from_this());
    }
    return sent;
  }

  void finish(std::chrono::steady_clock::time_point deadline,
              std::function<void(bool ok)> done) override {
    socket().finish(shared_from_this(), deadline, std::move(done));
  }

  void close() override { socket().close(); }

  void push() {
    socket().recent = false;
    socket().push();
  }

 private:
  ClientSocket& socket() { return ws_.next_layer(); }

  void readLoop() {
    ws_.async_read_some(buffer_, 4096, [self = shared_from_this()](error_code ec, std::size_t) {
      self->buffer_.clear();
      if (ec) {
        if (auto hub = self->hub_.lock()) hub->Unregister(self->ext_, self);
        self->socket().close();
        return;
      }
      self->readLoop();
    });
  }

  websocket::stream<ClientSocket> ws_;
  beast::flat_buffer buffer_;
  // Weak: the hub holds the connection, and neither may keep the other alive.
  std::weak_ptr<WsHub> hub_;
  std::string ext_;
  std::shared_ptr<RecentSends> recent_;
};

void RecentSends::pushAll() {
  for (auto& conn : conns) conn->push();
  conns.clear();
}

// One HTTP connection until it is upgraded or closed.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& socket, std::shared_ptr<WsHub> hub,
              std::shared_ptr<const Settings> settings, std::shared_ptr<RecentSends> recent)
      : socket_(std::move(socket)),
        hub_(std::move(hub)),
        settings_(std::move(settings)),
        recent_(std::move(recent)) {}

  void run() { readRequest(); }

 private:
  void readRequest() {
    req_ = {};
    http::async_read(socket_, buffer_, req_,
                     [self = shared_from_this()](error_code ec, std::size_t) {
                       if (ec) return self->closeSocket();
                       self->handle();
                     });
  }

  void handle() {
    std::string_view target(req_.target().data(), req_.target().size());
    std::string_view path = target.substr(0, target.find('?'));
    if (path != kWsPath) return reply(http::status::not_found, "404 page not found\n");

    std::optional<std::string_view> protocol;
    if (auto it = req_.find(http::field::sec_websocket_protocol); it != req_.end())
      protocol = std::string_view(it->value().data(), it->value().size());
    Admission a = admit(target, protocol, *settings_);
    if (!a.admitted) return reply(static_cast<http::status>(a.status), a.body);

    auto session = std::make_shared<WsSession>(std::move(socket_), hub_, std::move(a.ext), recent_);
    session->accept(std::move(req_), std::move(a.protocol));
  }

  void reply(http::status status, std::string body) {
    auto res = std::make_shared<http::response<http::string_body>>(status, req_.version());
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->set("X-Content-Type-Options", "nosniff");
    res->keep_alive(req_.keep_alive());
    res->body() = std::move(body);
    res->prepare_payload();
    http::async_write(socket_, *res, [self = shared_from_this(), res](error_code ec, std::size_t) {
      if (ec || !res->keep_alive()) return self->closeSocket();
      self->readRequest();
    });
  }

  void closeSocket() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
  }

  tcp::socket socket_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> req_;
  std::shared_ptr<WsHub> hub_;
  std::shared_ptr<const Settings> settings_;
  std::shared_ptr<RecentSends> recent_;
};

}  // namespace

struct WsEndpoint::Impl {
  explicit Impl(net::io_context& io) : ioc(io), acceptor(io), retry(io) {}

  net::io_context& ioc;
  tcp::acceptor acceptor;
  net::steady_timer retry;
  std::shared_ptr<WsHub> hub;
  std::shared_ptr<const Settings> settings;
  std::shared_ptr<RecentSends> recent = std::make_shared<RecentSends>();

  void acceptNext() {
    acceptor.async_accept(ioc, [this](error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted) return;
      if (ec) {
        // Out of descriptors and the like pass; try again shortly rather than stop serving.
        retry.expires_after(std::chrono::milliseconds(50));
        retry.async_wait([this](error_code e) {
          if (!e) acceptNext();
        });
        return;
      }
      // Nagle's algorithm stays on: while a client has not yet acknowledged a message, the
      // next ones for it wait in the kernel and leave as one segment once it has. Under
      // load that cuts the segments to build, deliver and wake the client for several
      // fold; when the relay goes idle, pushQueued() sends whatever is still held.
      std::make_shared<HttpSession>(std::move(socket), hub, settings, recent)->run();
      acceptNext();
    });
  }
};

WsEndpoint::WsEndpoint(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

void WsEndpoint::pushQueued() {
  impl_->recent->pushAll();
}

WsEndpoint::~WsEndpoint() {
  error_code ignored;
  impl_->retry.cancel();
  impl_->acceptor.close(ignored);
}

std::expected<std::unique_ptr<WsEndpoint>, Error> WsEndpoint::start(
    net::io_context& io, std::shared_ptr<WsHub> hub, std::shared_ptr<const Settings> settings,
    unsigned short port) {
  auto impl = std::make_unique<Impl>(io);
  impl->hub = std::move(hub);
  impl->settings = std::move(settings);

  logf("WebSocket listening on :%d", port);
  error_code ec;
  // All interfaces: IPv6 with IPv4 mapped in, or IPv4 alone where IPv6 is missing.
  tcp::endpoint where(net::ip::address_v6::any(), port);
  impl->acceptor.open(where.protocol(), ec);
  if (ec) {
    where = tcp::endpoint(net::ip::address_v4::any(), port);
    impl->acceptor.open(where.protocol(), ec);
  } else {
    impl->acceptor.set_option(net::ip::v6_only(false), ec);
  }
  auto fail = [&](const char* step) {
    return std::unexpected(
        Error{"listen tcp :" + std::to_string(port) + ": " + step + ": " + ec.message()});
  };
  if (ec) return fail("socket");
  impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  impl->acceptor.bind(where, ec);
  if (ec) return fail("bind");
  impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");

  // A broadcast that waits for a slow client lets the others have their messages first.
  impl->hub->setIoRunner([&io, recent = impl->recent] {
    recent->pushAll();
    return io.run_one() > 0;
  });
  impl->acceptNext();
  return std::unique_ptr<WsEndpoint>(new WsEndpoint(std::move(impl)));
}

}  // namespace callpulse
