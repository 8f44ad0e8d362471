// An upgraded WebSocket client connection, on the endpoint's thread: it writes the
// handshake answer, files itself in the hub, reads what the client sends (messages are
// dropped, text checked to be UTF-8; pings are answered, a close is answered and ends the
// connection), pings a quiet client and drops one that leaves two pings unanswered.
// Everything it sends after the answer goes through its SendQueue, the socket's one writer.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "callpulse/tls.h"
#include "callpulse/ws_hub.h"

namespace callpulse {

struct SessionLinks {
  // Weak: the hub holds the connection, and neither may keep the other alive.
  std::weak_ptr<WsHub> hub;
  // How long a client may have had nothing from us before it is pinged; zero: never.
  std::chrono::milliseconds pingInterval{};
};

// Takes the connection over after its upgrade: `tls` is null for a plain connection,
// `answer` the handshake answer (not yet sealed), `early` what the client sent after its
// request and has been read already.
void startWsSession(boost::asio::ip::tcp::socket&& socket, std::unique_ptr<TlsChannel> tls,
                    std::string ext, SessionLinks links, std::string answer, std::string early);

}  // namespace callpulse
