#include "callpulse/ws_endpoint.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdlib>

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

// One upgraded client connection. Everything it does runs on the thread that runs the
// I/O context, which serialises the read loop that discards what the client sends with
// the writes that the hub starts from the event loop.
class WsSession : public WsConn, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket&& socket, const std::shared_ptr<WsHub>& hub, std::string ext)
      : ws_(std::move(socket)), timer_(ws_.get_executor()), hub_(hub), ext_(std::move(ext)) {}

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
      if (ec) return self->closeSocket();
      if (auto hub = self->hub_.lock()) hub->Register(self->ext_, self);
      logf("WS connected: %s", self->ext_);
      self->readLoop();
    });
  }

  void send(std::shared_ptr<const std::string> text, std::chrono::steady_clock::time_point deadline,
            std::function<void(bool ok)> done) override {
    startWrite(std::move(text), deadline, std::move(done));
  }

  void close() override { closeSocket(); }

 private:
  void startWrite(std::shared_ptr<const std::string> text,
                  std::chrono::steady_clock::time_point deadline,
                  std::function<void(bool ok)> done) {
    if (!beast::get_lowest_layer(ws_).is_open()) return done(false);
    std::uint64_t write = ++writeSeq_;
    writing_ = true;
    ws_.text(true);
    ws_.async_write(net::buffer(*text), [self = shared_from_this(), text, done = std::move(done)](
                                            error_code ec, std::size_t) {
      self->writing_ = false;
      if (self->timerArmed_) {
        self->timerArmed_ = false;
        self->timer_.cancel();
      }
      done(!ec);
    });
    // Most writes complete at once, their completion queued ahead of this check; only a
    // write still under way gets a deadline. Arming a timer for every write would cost
    // two timer updates per message for nothing.
    net::post(ws_.get_executor(), [self = shared_from_this(), write, deadline] {
      if (!self->writing_ || self->writeSeq_ != write) return;
      self->timerArmed_ = true;
      self->timer_.expires_at(deadline);
      self->timer_.async_wait([self, write](error_code ec) {
        // Only the write this timer was set for may be cut short by it.
        if (!ec && self->writeSeq_ == write && self->writing_) self->closeSocket();
      });
    });
  }

  void readLoop() {
    ws_.async_read_some(buffer_, 4096, [self = shared_from_this()](error_code ec, std::size_t) {
      self->buffer_.clear();
      if (ec) {
        if (auto hub = self->hub_.lock()) hub->Unregister(self->ext_, self);
        self->closeSocket();
        return;
      }
      self->readLoop();
    });
  }

  void closeSocket() {
    error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_);
    if (!socket.is_open()) return;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  websocket::stream<tcp::socket> ws_;
  net::steady_timer timer_;
  beast::flat_buffer buffer_;
  // Weak: the hub holds the connection, and neither may keep the other alive.
  std::weak_ptr<WsHub> hub_;
  std::string ext_;
  std::uint64_t writeSeq_ = 0;
  bool writing_ = false;
  bool timerArmed_ = false;
};

// One HTTP connection until it is upgraded or closed.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& socket, std::shared_ptr<WsHub> hub,
              std::shared_ptr<const Settings> settings)
      : socket_(std::move(socket)), hub_(std::move(hub)), settings_(std::move(settings)) {}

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

    auto session = std::make_shared<WsSession>(std::move(socket_), hub_, std::move(a.ext));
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
};

}  // namespace

struct WsEndpoint::Impl {
  explicit Impl(net::io_context& io) : ioc(io), acceptor(io), retry(io) {}

  net::io_context& ioc;
  tcp::acceptor acceptor;
  net::steady_timer retry;
  std::shared_ptr<WsHub> hub;
  std::shared_ptr<const Settings> settings;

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
      socket.set_option(tcp::no_delay(true), ec);
      std::make_shared<HttpSession>(std::move(socket), hub, settings)->run();
      acceptNext();
    });
  }
};

WsEndpoint::WsEndpoint(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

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

  impl->hub->setIoRunner([&io] { return io.run_one() > 0; });
  impl->acceptNext();
  return std::unique_ptr<WsEndpoint>(new WsEndpoint(std::move(impl)));
}

}  // namespace callpulse
