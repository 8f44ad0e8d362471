#include "callpulse/ws_http_session.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <string_view>
#include <type_traits>

#include "callpulse/metrics.h"
#include "callpulse/tls_stream.h"
#include "callpulse/ws_admission.h"
#include "callpulse/ws_handshake.h"
#include "callpulse/ws_session.h"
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
  HttpSession(Stream&& socket, std::shared_ptr<const HttpLinks> links, common::ConnectionSlot slot)
      : socket_(std::move(socket)),
        links_(std::move(links)),
        slot_(std::make_unique<RequestSlot>(std::move(slot))),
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
    armDeadline(links_->handshakeDeadline);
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
    Admission a = admit(target, protocol, *links_->settings);
    if (!a.admitted) {
      std::string_view reason(a.body);
      if (reason.ends_with('\n')) reason.remove_suffix(1);
      for (const auto& line : links_->refusals->refused(peerText(), reason)) common::logLine(line);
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
    startWsSession(std::move(tcpOf(socket_)), std::move(tls), std::move(a.ext),
                   {.hub = links_->hub, .pingInterval = links_->pingInterval},
                   switchingProtocolsAnswer(*key, a.protocol), std::move(early));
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
  std::shared_ptr<const HttpLinks> links_;
  std::unique_ptr<RequestSlot> slot_;
  net::steady_timer deadline_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool head_ = false;
  bool keepAlive_ = true;
  unsigned version_ = 11;
};

}  // namespace

void serveHttp(tcp::socket&& socket, std::unique_ptr<TlsChannel> tls,
               std::shared_ptr<const HttpLinks> links, common::ConnectionSlot slot) {
  if (!tls)
    return std::make_shared<HttpSession<tcp::socket>>(std::move(socket), std::move(links),
                                                      std::move(slot))
        ->run();
  std::make_shared<HttpSession<TlsStream>>(TlsStream(std::move(socket), std::move(tls)),
                                           std::move(links), std::move(slot))
      ->run();
}

}  // namespace callpulse
