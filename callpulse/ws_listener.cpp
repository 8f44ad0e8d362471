#include "callpulse/ws_listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/ip/v6_only.hpp>
#include <cerrno>
#include <string>
#include <utility>

#include "callpulse/metrics.h"
#include "common/fd.h"
#include "common/logf.h"

namespace callpulse {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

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

WsListener::WsListener(net::io_context& io, std::shared_ptr<common::ConnectionCap> awaiting,
                       Serve serve)
    : io_(io),
      acceptor_(io),
      retry_(io),
      awaiting_(std::move(awaiting)),
      serve_(std::move(serve)) {}

std::expected<void, common::Error> WsListener::listen(const common::ListenAddress& address) {
  const std::string shown = common::listenAddressText(address);
  common::logf("WebSocket listening on %s", shown);
  auto [fd, where] = socketFor(address);
  error_code ec;
  auto fail = [&](const char* step) {
    return std::unexpected(
        common::Error{"listen tcp " + shown + ": " + step + ": " + ec.message()});
  };
  if (!fd) {
    ec = error_code(errno, boost::system::system_category());
    return fail("socket");
  }
  acceptor_.assign(where.protocol(), fd.get(), ec);
  if (ec) return fail("socket");
  fd.release();  // the acceptor owns it now
  if (address.everyInterface() && where.protocol() == tcp::v6())
    acceptor_.set_option(net::ip::v6_only(false), ec);
  acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  acceptor_.bind(where, ec);
  if (ec) return fail("bind");
  acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  acceptor_.non_blocking(true, ec);
  return {};
}

// Waits for a client, then takes it with accept4 so that its descriptor is close-on-exec
// from the start.
void WsListener::acceptNext() {
  acceptor_.async_wait(tcp::acceptor::wait_read, [this](error_code ec) {
    if (ec == net::error::operation_aborted) return;
    int fd =
        ec ? -1
           : ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      take(fd);
      return acceptNext();
    }
    if (!ec && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR))
      return acceptNext();
    // Out of descriptors and the like pass; try again shortly rather than stop serving.
    retry_.expires_after(std::chrono::milliseconds(50));
    retry_.async_wait([this](error_code e) {
      if (!e) acceptNext();
    });
  });
}

void WsListener::take(int fd) {
  common::Fd owned(fd);
  // Past the limit of connections still to send their request, a new one is closed at
  // once: a crowd of silent or half-sent connections cannot use up our descriptors.
  auto slot = awaiting_->admit();
  if (!slot) {
    metrics().closedBeforeRequest(EarlyClose::HandshakeLimit);
    return;
  }
  // Each write to a client carries all that was queued for it, so it is to leave at once;
  // nothing is gained by letting the kernel hold it for an acknowledgement.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  tcp::socket socket(io_);
  error_code ec;
  socket.assign(acceptor_.local_endpoint().protocol(), owned.get(), ec);
  if (ec) return;
  owned.release();  // the socket owns it now
  serve_(std::move(socket), std::move(*slot));
}

}  // namespace callpulse
