// The WebSocket endpoint: HTTP on :9090 (or the settings' listen address, and TLS when they
// name a certificate), where "/telephony?ext=<extension>" with the subprotocol
// "bearer-<token>" becomes a WebSocket connection filed in the hub.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "callpulse/settings.h"
#include "callpulse/ws_hub.h"
#include "common/error.h"

namespace boost::asio {
class io_context;
}

namespace callpulse {

struct EndpointOptions {
  // Tests pick a free port here; 0 keeps the settings' port.
  unsigned short port = 0;
  // A client that has had nothing from us for this long is pinged; one that leaves two
  // pings unanswered is dropped. Zero turns pings off.
  std::chrono::milliseconds pingInterval = std::chrono::seconds(30);
  // A connection that has not finished its TLS handshake and sent a whole request within
  // this time (from its accept, or from our answer to its previous request) is closed, and
  // at most `handshakeLimit` connections may be at that stage: past it a new connection is
  // closed at once. Neither is logged per connection; both are counted. Upgraded clients
  // count no more.
  std::chrono::milliseconds handshakeDeadline = std::chrono::seconds(10);
  std::size_t handshakeLimit = 1024;
};

// Serves the endpoint on a thread of its own, the only one that runs `io`: accepting,
// HTTP answers, handshakes, reading what clients send, answering their control frames and
// every write to a client socket. Nothing there waits for the event loop, and the event
// loop waits for none of it: a broadcast only queues its messages (see WsHub).
//
// The parts: WsListener accepts, serveHttp answers requests and upgrades (TLS through
// TlsStream), a WsSession reads an upgraded client, and its SendQueue is its socket's one
// writer.
class WsEndpoint {
 public:
  // Loads the TLS certificate and key if the settings name them, opens the listening socket
  // (so that a port that is taken or a bad key is reported at once) and starts the thread.
  // With TLS, SIGHUP reloads both files for the connections that come after. `io` must
  // outlive the endpoint and every connection in `hub`.
  static std::expected<std::unique_ptr<WsEndpoint>, common::Error> start(
      boost::asio::io_context& io, std::shared_ptr<WsHub> hub,
      std::shared_ptr<const Settings> settings, EndpointOptions options = {});
  // Stops serving and joins the thread.
  ~WsEndpoint();

  WsEndpoint(const WsEndpoint&) = delete;
  WsEndpoint& operator=(const WsEndpoint&) = delete;

  struct Impl;

 private:
  explicit WsEndpoint(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace callpulse
