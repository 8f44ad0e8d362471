// The WebSocket port's listening socket: accepts clients and hands each to `serve` with
// its place among the connections that have not yet sent a whole request. Past the limit
// of those, a new connection is closed at once and counted.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <expected>
#include <functional>
#include <memory>

#include "common/connection_cap.h"
#include "common/error.h"
#include "common/listen_address.h"

namespace callpulse {

class WsListener {
 public:
  using Serve =
      std::function<void(boost::asio::ip::tcp::socket&& socket, common::ConnectionSlot slot)>;

  WsListener(boost::asio::io_context& io, std::shared_ptr<common::ConnectionCap> awaiting,
             Serve serve);

  // Logs "WebSocket listening on <address>" and opens the socket, so that a port that is
  // taken is reported at once.
  std::expected<void, common::Error> listen(const common::ListenAddress& address);
  // Accepts from now on, once the I/O context runs.
  void start() { acceptNext(); }

 private:
  void acceptNext();
  void take(int fd);

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  std::shared_ptr<common::ConnectionCap> awaiting_;
  Serve serve_;
};

}  // namespace callpulse
