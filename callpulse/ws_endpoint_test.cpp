#include "callpulse/ws_endpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <mutex>
#include <thread>

#include "callpulse/metrics.h"
#include "common/program_log.h"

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

std::shared_ptr<Settings> settingsFor1001() {
  auto settings = std::make_shared<Settings>();
  settings->clients.push_back({sha256("tok"), {"1001"}});
  return settings;
}

// A Beast client of /telephony?ext=1001 on its own I/O.
struct TestClient {
  net::io_context io;
  websocket::stream<tcp::socket> ws{io};

  void open(unsigned short port) {
    ws.next_layer().connect({net::ip::address_v4::loopback(), port});
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(beast::http::field::sec_websocket_protocol, "bearer-tok");
    }));
    ws.handshake("127.0.0.1", "/telephony?ext=1001");
  }
};

WsMsg msgWithPeer(std::string peer) {
  return WsMsg{.event = "call_state",
               .state = "BRIDGED",
               .extension = "1001",
               .peer = std::move(peer),
               .direction = "OUTBOUND"};
}

// A message far larger than the socket buffers is only partly written when the client's
// ping arrives, so the pong must wait until the message is out: had it been written in the
// middle, the client would read garbage. What was queued before the ping goes first, what
// came after it follows the pong.
TEST(WsEndpoint, PongWaitsForAPartlyWrittenMessage) {
  common::setUpProgramLog({.namesSource = true, .sinks = {}});
  auto settings = settingsFor1001();
  unsigned short port = freePort();
  net::io_context io(1);
  auto hub = newWsHub();
  auto endpoint = WsEndpoint::start(io, hub, settings, {.port = port});
  ASSERT_TRUE(endpoint.has_value()) << endpoint.error().message;

  // Larger than the socket buffers on both ends can take.
  const WsMsg big = msgWithPeer(std::string(12 << 20, '7')), small = msgWithPeer("5550100"),
              tail = msgWithPeer("5550199");
  std::atomic<bool> broadcasting = false, pinged = false, done = false;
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
      // Once the big message's first bytes are here, the server is stuck in it.
      while (!broadcasting || ws.next_layer().available() == 0) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(100ms);
      ws.ping("p");
      std::this_thread::sleep_for(100ms);  // and has read the ping
      pinged = true;
      for (int i = 0; i < 3; ++i) {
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

  while (hub->connectionCount("1001") == 0 && !done) std::this_thread::sleep_for(1ms);
  broadcasting = true;
  hub->broadcast("1001", big);
  hub->broadcast("1001", small);
  while (!pinged && !done) std::this_thread::sleep_for(1ms);
  hub->broadcast("1001", tail);
  client.join();
  common::setUpProgramLog({.namesSource = true, .sinks = {common::stdoutSink()}});

  EXPECT_EQ(failure, "");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(got[0] == encodeWsMsg(big))
      << "the big message arrived damaged: " << got[0].size() << " bytes, " << got[0].substr(0, 60);
  // The small message was queued before the ping came: it went first, then the pong, then
  // the message queued after the ping.
  EXPECT_EQ(got[1], encodeWsMsg(small));
  EXPECT_EQ(got[2].substr(0, 100), "pong p");
  EXPECT_EQ(got[3], encodeWsMsg(tail));
}

// The event loop's thread may broadcast without pause for as long as a burst lasts; the
// endpoint's thread still accepts, upgrades and answers pings meanwhile.
TEST(WsEndpoint, ServesNewClientsAndPingsWhileBroadcastsRunWithoutPause) {
  common::setUpProgramLog({.namesSource = true, .sinks = {}});
  unsigned short port = freePort();
  net::io_context io(1);
  auto hub = newWsHub();
  auto endpoint = WsEndpoint::start(io, hub, settingsFor1001(), {.port = port});
  ASSERT_TRUE(endpoint.has_value()) << endpoint.error().message;

  std::atomic<bool> stop = false, readerDone = false;
  std::thread reader([&] {  // a busy client that takes every message
    TestClient c;
    c.open(port);
    beast::flat_buffer buf;
    boost::system::error_code ec;
    while (!ec && !stop) {
      c.ws.read(buf, ec);
      buf.clear();
    }
    readerDone = true;
  });
  while (hub->connectionCount("1001") == 0) std::this_thread::sleep_for(1ms);

  std::string failure;
  std::thread late([&] {
    try {
      TestClient c;
      c.open(port);
      bool ponged = false;
      c.ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::pong) ponged = true;
      });
      c.ws.ping("p");
      beast::flat_buffer buf;
      while (!ponged) {
        c.ws.read(buf);
        buf.clear();
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
    stop = true;
  });
  auto until = std::chrono::steady_clock::now() + 10s;
  std::size_t sent = 0;
  while (!stop && std::chrono::steady_clock::now() < until) {
    hub->broadcast("1001", msgWithPeer(std::to_string(sent++)));
  }
  EXPECT_TRUE(stop) << "no handshake and pong while the broadcasts ran";
  late.join();
  EXPECT_EQ(failure, "");
  while (!readerDone) hub->broadcast("1001", msgWithPeer("last"));
  reader.join();
  common::setUpProgramLog({.namesSource = true, .sinks = {common::stdoutSink()}});
}

// A client that reads nothing answers no ping: after two it is dropped, with a line; one
// that reads (and so answers, as every WebSocket client does) stays.
TEST(WsEndpoint, DropsAClientThatMissesTwoPings) {
  std::mutex mu;
  std::vector<std::string> lines;
  common::setUpProgramLog({.namesSource = true, .sinks = {[&](std::string_view line) {
                                                  std::lock_guard lock(mu);
                                                  lines.emplace_back(line);
                                                }}});
  unsigned short port = freePort();
  net::io_context io(1);
  auto hub = newWsHub();
  auto endpoint =
      WsEndpoint::start(io, hub, settingsFor1001(), {.port = port, .pingInterval = 100ms});
  ASSERT_TRUE(endpoint.has_value()) << endpoint.error().message;

  std::atomic<int> pings = 0;
  std::atomic<bool> done = false;
  std::thread answering([&] {
    TestClient c;
    c.open(port);
    c.ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) ++pings;
    });
    // Reads (and so answers pings) until told to stop.
    beast::flat_buffer buf;
    boost::system::error_code ec;
    bool reading = false;
    while (!done && !ec) {
      if (!reading) {
        reading = true;
        c.ws.async_read(buf, [&](boost::system::error_code e, std::size_t) {
          ec = e;
          reading = false;
          buf.clear();
        });
      }
      c.io.restart();
      c.io.run_for(50ms);
    }
    c.ws.next_layer().close(ec);  // ends the read under way
    c.io.restart();
    c.io.run();
  });
  TestClient silent;
  silent.open(port);  // never reads again
  while (hub->connectionCount("1001") < 2) std::this_thread::sleep_for(1ms);

  auto until = std::chrono::steady_clock::now() + 5s;
  while (hub->connectionCount("1001") > 1 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(hub->connectionCount("1001"), 1u);
  std::this_thread::sleep_for(400ms);  // the answering client outlives more pings
  EXPECT_EQ(hub->connectionCount("1001"), 1u);
  EXPECT_GE(pings.load(), 3);
  done = true;
  answering.join();
  endpoint->reset();
  common::setUpProgramLog({.namesSource = true, .sinks = {common::stdoutSink()}});
  std::lock_guard lock(mu);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.ends_with(": WS client missed two pings, dropped: 1001\n");
                          }),
            1);
}

// A client that stops reading is dropped once a message has waited kWriteTimeout for it,
// counted, while the client beside it gets every message; the broadcasts never wait.
TEST(WsEndpoint, DropsAClientThatStopsReadingAtTheWriteDeadline) {
  common::setUpProgramLog({.namesSource = true, .sinks = {}});
  unsigned short port = freePort();
  net::io_context io(1);
  auto hub = newWsHub();
  auto endpoint = WsEndpoint::start(io, hub, settingsFor1001(), {.port = port});
  ASSERT_TRUE(endpoint.has_value()) << endpoint.error().message;
  const auto droppedBefore = metrics().clientsDropped[0].load();

  std::atomic<int> read = 0;
  std::atomic<bool> stop = false;
  std::thread reader([&] {
    TestClient c;
    c.open(port);
    beast::flat_buffer buf;
    boost::system::error_code ec;
    while (!ec && read < 41) {
      c.ws.read(buf, ec);
      buf.clear();
      if (!ec) ++read;
    }
    while (!stop) std::this_thread::sleep_for(1ms);  // stays connected
  });
  net::io_context cio;
  websocket::stream<tcp::socket> stalled(cio);
  stalled.next_layer().open(tcp::v4());
  stalled.next_layer().set_option(net::socket_base::receive_buffer_size(4096));
  stalled.next_layer().connect({net::ip::address_v4::loopback(), port});
  stalled.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.set(beast::http::field::sec_websocket_protocol, "bearer-tok");
  }));
  stalled.handshake("127.0.0.1", "/telephony?ext=1001");  // and never reads again
  while (hub->connectionCount("1001") < 2) std::this_thread::sleep_for(1ms);

  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 40; ++i) hub->broadcast("1001", msgWithPeer(std::string(256 << 10, '5')));
  hub->broadcast("1001", msgWithPeer("after"));
  // Encoding 10 MiB of messages takes over a second under the sanitizers alone, so there
  // the bound is looser; the plain build checks the timing itself.
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2 * kWriteTimeout);
#else
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
#endif
  while (hub->connectionCount("1001") > 1 && std::chrono::steady_clock::now() - start < 5s)
    std::this_thread::sleep_for(10ms);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(hub->connectionCount("1001"), 1u);
  EXPECT_GE(took, kWriteTimeout);
  EXPECT_LT(took, kWriteTimeout + 1s);
  EXPECT_EQ(metrics().clientsDropped[0].load() - droppedBefore, 1u);
  stop = true;
  reader.join();
  EXPECT_EQ(read.load(), 41);
  common::setUpProgramLog({.namesSource = true, .sinks = {common::stdoutSink()}});
}

// A raw connection: whether the server closes it within `within` (what it sends first, such
// as an HTTP answer, is read and passed over).
bool closedWithin(tcp::socket& s, std::chrono::milliseconds within) {
  auto until = std::chrono::steady_clock::now() + within;
  s.non_blocking(true);
  char buf[4096];
  while (std::chrono::steady_clock::now() < until) {
    boost::system::error_code ec;
    s.read_some(net::buffer(buf), ec);
    if (ec && ec != net::error::would_block) return true;  // end of stream or reset
    if (ec) std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Connections that never send a whole request (nothing at all, half a request, or nothing
// after an answer) are closed at the deadline, and past the limit a new one is closed at
// once; an upgraded client no longer counts against the limit.
TEST(WsEndpoint, ClosesConnectionsThatSendNoWholeRequestAndCapsThem) {
  common::setUpProgramLog({.namesSource = true, .sinks = {}});
  unsigned short port = freePort();
  net::io_context io(1);
  auto hub = newWsHub();
  auto endpoint = WsEndpoint::start(
      io, hub, settingsFor1001(), {.port = port, .handshakeDeadline = 600ms, .handshakeLimit = 3});
  ASSERT_TRUE(endpoint.has_value()) << endpoint.error().message;
  auto& m = metrics();
  const auto timedOut = m.closedEarly[0].load(), overLimit = m.closedEarly[1].load();
  const auto awaiting = m.awaitingRequest.load();

  net::io_context cio;
  auto connect = [&] {
    auto s = std::make_unique<tcp::socket>(cio);
    s->connect({net::ip::address_v4::loopback(), port});
    return s;
  };
  auto send = [](tcp::socket& s, std::string_view bytes) {
    net::write(s, net::buffer(bytes.data(), bytes.size()));
  };
  std::vector<std::unique_ptr<tcp::socket>> held;
  held.push_back(connect());  // sends nothing
  held.push_back(connect());
  send(*held.back(), "GET /telephony?ext=1001 HTTP/1.1\r\nHost: x\r\n");  // stops half-way
  held.push_back(connect());
  send(*held.back(), "GET /other HTTP/1.1\r\nHost: x\r\n\r\n");  // 404, then nothing
  auto waitAwaiting = [&](std::int64_t n) {
    for (int i = 0; i < 200 && m.awaitingRequest.load() != awaiting + n; ++i)
      std::this_thread::sleep_for(5ms);
    return m.awaitingRequest.load() - awaiting;
  };
  EXPECT_EQ(waitAwaiting(3), 3);
  auto extra = connect();
  EXPECT_TRUE(closedWithin(*extra, 300ms));
  EXPECT_EQ(m.closedEarly[1].load() - overLimit, 1u);
  for (auto& s : held) EXPECT_TRUE(closedWithin(*s, 1500ms));
  EXPECT_EQ(m.closedEarly[0].load() - timedOut, 3u);
  EXPECT_EQ(waitAwaiting(0), 0);

  // A client that upgrades frees its place at once: three more fit beside it.
  TestClient client;
  client.open(port);
  held.clear();
  for (int i = 0; i < 3; ++i) held.push_back(connect());
  EXPECT_EQ(waitAwaiting(3), 3);
  for (auto& s : held) EXPECT_FALSE(closedWithin(*s, 100ms));
  EXPECT_EQ(m.closedEarly[1].load() - overLimit, 1u);
  // The client stays long past the deadline.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(hub->connectionCount("1001"), 1u);
  common::setUpProgramLog({.namesSource = true, .sinks = {common::stdoutSink()}});
}

}  // namespace
}  // namespace callpulse
