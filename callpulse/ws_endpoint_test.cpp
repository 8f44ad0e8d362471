#include "callpulse/ws_endpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>

#include "callpulse/log.h"

namespace callpulse {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

unsigned short freePort() {
  net::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  return probe.local_endpoint().port();
}

WsMsg msgWithPeer(std::string peer) {
  return WsMsg{.Event = "call_state",
               .State = "BRIDGED",
               .Extension = "1001",
               .Peer = std::move(peer),
               .Direction = "OUTBOUND"};
}

// Messages go straight to the socket while Beast writes its own control frames. Here a
// message far larger than the socket buffers is only partly written when the client's ping
// arrives, so Beast's pong must wait until the message is out: had it been written in the
// middle, the client would read garbage.
TEST(WsEndpoint, PongWaitsForAPartlyWrittenMessage) {
  logger().setSinks({});
  auto settings = std::make_shared<Settings>();
  settings->clients.push_back({sha256("tok"), {"1001"}});
  unsigned short port = freePort();
  net::io_context io(1);
  auto hub = NewWsHub();
  auto endpoint = WsEndpoint::start(io, hub, settings, port);
  ASSERT_TRUE(endpoint.has_value()) << endpoint.error().message;

  // Larger than the socket buffers on both ends can take.
  const WsMsg big = msgWithPeer(std::string(12 << 20, '7')), small = msgWithPeer("5550100");
  std::atomic<bool> broadcasting = false, done = false;
  std::vector<std::string> got;  // texts, and "pong" where the pong came
  std::string failure;
  std::thread client([&] {
    try {
      net::io_context cio;
      websocket::stream<tcp::socket> ws(cio);
      ws.next_layer().open(tcp::v4());
      ws.next_layer().set_option(net::socket_base::receive_buffer_size(4096));
      ws.next_layer().connect({net::ip::address_v4::loopback(), port});
      ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
        req.set(beast::http::field::sec_websocket_protocol, "bearer-tok");
      }));
      ws.handshake("127.0.0.1", "/telephony?ext=1001");
      ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::pong) got.push_back("pong " + std::string(payload));
      });
      while (!broadcasting) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(200ms);  // the server is stuck in the big message now
      ws.ping("p");
      std::this_thread::sleep_for(100ms);  // and has read the ping
      for (int i = 0; i < 2; ++i) {
        beast::flat_buffer buf;
        ws.read(buf);
        got.push_back(beast::buffers_to_string(buf.data()));
      }
      ws.close(websocket::close_code::normal);  // reads what is left
    } catch (const std::exception& e) {
      failure = e.what();
    }
    done = true;
  });

  while (hub->connectionCount("1001") == 0 && !done) io.run_one_for(100ms);
  broadcasting = true;
  hub->Broadcast("1001", big);
  hub->Broadcast("1001", small);
  EXPECT_EQ(hub->connectionCount("1001"), 1u);  // both sends succeeded
  while (!done) io.run_one_for(10ms);
  client.join();
  logger().setSinks({common::stdoutSink()});

  EXPECT_EQ(failure, "");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0] == encodeWsMsg(big)) << "the big message arrived damaged";
  // The pong went out as soon as the big message was, and the next message waited for it.
  EXPECT_EQ(got[1], "pong p");
  EXPECT_EQ(got[2], encodeWsMsg(small));
}

}  // namespace
}  // namespace callpulse
