/*
 * Serves HTTP where GET or HEAD on /metrics returns the text of a caller-supplied exposition
 * function. startMetricsServer binds and listens at once, so a bad address or a taken port comes
 * back as an error, then spawns acceptLoop on the executor. acceptLoop takes a slot from the
 * shared ConnectionCap for each connection and spawns one serve coroutine per admitted socket.
 * Each coroutine shares ownership of the same immutable Listener, so its exposition, limits and
 * cap live as long as any of them runs. serve answers requests in a loop under a per-request
 * deadline and small size limits.
 */
#include "common/metrics_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <memory>

#include "common/connection_cap.h"
#include "common/listen_address.h"

namespace common {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// as_tuple makes each await return its error code beside the result instead of throwing, so
// failures are handled as values.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

http::response<http::string_body> answer(const http::request<http::string_body>& req,
                                         const MetricsExposition& exposition) {
  http::response<http::string_body> res;
  res.version(req.version());
  res.keep_alive(req.keep_alive());
  std::string_view target = req.target();
  // The query string is dropped, so /metrics?x=1 is served as /metrics.
  target = target.substr(0, target.find('?'));
  if (target != "/metrics") {
    res.result(http::status::not_found);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "only /metrics is served here\n";
  } else if (req.method() != http::verb::get && req.method() != http::verb::head) {
    res.result(http::status::method_not_allowed);
    res.set(http::field::allow, "GET, HEAD");
  } else {
    res.result(http::status::ok);
    res.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
    res.body() = exposition();
  }
  // Content-Length is set from the full body before a HEAD answer's body is cleared, so HEAD
  // reports the size a GET would send.
  res.prepare_payload();
  if (req.method() == http::verb::head) res.body().clear();
  return res;
}

struct Listener {
  MetricsExposition exposition;
  MetricsLimits limits;
  std::shared_ptr<ConnectionCap> cap;
};

asio::awaitable<void> serve(tcp::socket socket, ConnectionSlot slot,
                            std::shared_ptr<const Listener> listener) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  const MetricsExposition& exposition = listener->exposition;
  for (;;) {
    // The deadline is set again before each read, so it covers one request together with any idle
    // wait since the previous answer.
    stream.expires_after(listener->limits.requestDeadline);
    http::request_parser<http::string_body> parser;
    // A header or body over 8 KiB makes the read fail, which ends the connection.
    parser.header_limit(8 * 1024);
    parser.body_limit(8 * 1024);
    auto [readError, n] = co_await http::async_read(stream, buffer, parser, kAwait);
    if (readError) break;  // closed, idle too long or not HTTP: nothing to tell anyone
    auto res = answer(parser.get(), exposition);
    auto [writeError, m] = co_await http::async_write(stream, res, kAwait);
    // keep_alive was copied from the request, so a request without keep-alive ends the connection
    // after its answer.
    if (writeError || !res.keep_alive()) break;
  }
  beast::error_code ignored;
  // Only the sending side is shut, with errors ignored; the socket closes when the stream is
  // destroyed.
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  (void)slot;  // the place is freed as the connection ends
}

asio::awaitable<void> acceptLoop(tcp::acceptor acceptor, std::shared_ptr<const Listener> listener) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kAwait);
    if (ec) {
      // Out of descriptors, for instance: wait a little instead of spinning.
      asio::steady_timer pause(acceptor.get_executor(), 100ms);
      co_await pause.async_wait(kAwait);
      continue;
    }
    // An empty slot means maxConnections connections are already being served.
    auto slot = listener->cap->admit();
    if (!slot) {
      // Full: closed at once, so the crowd never holds more than the cap.
      beast::error_code ignored;
      socket.close(ignored);
      continue;
    }
    // The slot moves into the coroutine, so its place stays taken until serve returns.
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), std::move(*slot), listener),
                   asio::detached);
  }
}

}  // namespace

std::expected<void, Error> startMetricsServer(asio::any_io_executor executor,
                                              std::string_view listen, MetricsExposition exposition,
                                              MetricsLimits limits) {
  auto address = parseListenAddress(listen);
  if (!address) return std::unexpected(address.error());
  boost::system::error_code ec;
  // The address is checked already; Asio reads it as the parser did.
  const tcp::endpoint endpoint(asio::ip::make_address(address->ip, ec), address->port);
  tcp::acceptor acceptor(executor);
  // Each step runs only while ec is clear, so the first failure, including an unreadable address,
  // is the one reported.
  if (!ec && !acceptor.open(endpoint.protocol(), ec))
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(Error("listen on " + std::string(listen) + ": " + ec.message()));
  // The Listener is built only after listening succeeded, so a failed start spawns nothing.
  auto listener = std::make_shared<const Listener>(
      Listener{std::move(exposition), limits, ConnectionCap::make(limits.maxConnections)});
  asio::co_spawn(executor, acceptLoop(std::move(acceptor), std::move(listener)), asio::detached);
  return {};
}

}  // namespace common
