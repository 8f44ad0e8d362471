// The WebSocket endpoint: HTTP on :9090, where "/telephony?ext=<extension>" with the
// subprotocol "bearer-<token>" becomes a WebSocket connection filed in the hub.
#pragma once

#include <expected>
#include <memory>

#include "callpulse/error.h"
#include "callpulse/settings.h"
#include "callpulse/ws_hub.h"

namespace boost::asio {
class io_context;
}

namespace callpulse {

inline constexpr unsigned short kWsPort = 9090;

// Serves the endpoint on `io`: the accept loop and every client connection are
// asynchronous tasks of their own there, run by whichever thread runs `io` (in callpulse,
// the main thread whenever it waits for the event socket or for a broadcast). Opening the
// listening socket happens in start(), so a port that is taken is reported at once.
// start() also lets the hub's broadcasts run `io` while they wait for their sends.
class WsEndpoint {
 public:
  static std::expected<std::unique_ptr<WsEndpoint>, Error> start(
      boost::asio::io_context& io, std::shared_ptr<WsHub> hub,
      std::shared_ptr<const Settings> settings, unsigned short port = kWsPort);
  // Stops accepting.
  ~WsEndpoint();

  // Sends at once the messages that Nagle's algorithm still holds for clients that have
  // not acknowledged earlier ones. The event loop calls it before it waits for input, so
  // that holding messages back costs latency only while events keep coming.
  void pushQueued();

  WsEndpoint(const WsEndpoint&) = delete;
  WsEndpoint& operator=(const WsEndpoint&) = delete;

  struct Impl;

 private:
  explicit WsEndpoint(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace callpulse
