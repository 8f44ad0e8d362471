// One connection to the WebSocket port until it is upgraded or closed: reads its requests
// (TLS opened first when it has a channel) and answers them. A request for /telephony that
// is admitted and a valid WebSocket handshake becomes a WebSocket session; the rest get
// 401 (missing ext, unauthorized), 400 or 426 (not a valid handshake), 404 (any other
// path), 413 or 431 (a body or head too large). A connection that does not finish its
// TLS handshake and send a whole request within the deadline is closed, counted, not
// logged.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>

#include "callpulse/settings.h"
#include "callpulse/tls.h"
#include "callpulse/ws_admission.h"
#include "callpulse/ws_hub.h"
#include "common/connection_cap.h"

namespace callpulse {

// What every HTTP session shares with the endpoint.
struct HttpLinks {
  std::shared_ptr<WsHub> hub;
  std::shared_ptr<const Settings> settings;
  // For the upgraded sessions: how long a client may have had nothing from us before it
  // is pinged; zero: never.
  std::chrono::milliseconds pingInterval{};
  // Refusals are logged at a bounded rate, whichever connection they come from.
  std::shared_ptr<RefusalLog> refusals = std::make_shared<RefusalLog>();
  // From the accept, and again from each answer on a kept-alive connection.
  std::chrono::milliseconds handshakeDeadline{};
};

// Serves an accepted connection on the endpoint's thread; `tls` is null for plain HTTP.
// `slot` is its place among the connections that have not yet sent a whole request, held
// until it has (or is closed).
void serveHttp(boost::asio::ip::tcp::socket&& socket, std::unique_ptr<TlsChannel> tls,
               std::shared_ptr<const HttpLinks> links, common::ConnectionSlot slot);

}  // namespace callpulse
