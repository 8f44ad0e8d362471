#include "brokerdrain/stomp/client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <thread>

namespace brokerdrain::stomp {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A broker played by the test: accepts one connection and reads and writes frames.
class ScriptedBroker {
 public:
  ScriptedBroker() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  std::string address() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  void accept() { acceptor_.accept(sock_); }

  Frame readFrame() {
    for (;;) {
      auto d = decodeFrame(buf_, Version::V1_2, 1 << 20);
      if (!d) throw std::runtime_error(d.error().message);
      buf_.erase(0, d->consumed);
      if (d->frame) return *d->frame;
      char chunk[4096];
      std::size_t n = sock_.read_some(asio::buffer(chunk));
      buf_.append(chunk, n);
    }
  }
  void send(std::string_view bytes) { asio::write(sock_, asio::buffer(bytes)); }
  void send(const Frame& f) { send(encodeFrame(f, Version::V1_2)); }
  void close() { sock_.close(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  tcp::socket sock_{io_};
  std::string buf_;
};

// Runs a test body written as a coroutine on a fresh io_context until all its work is
// done, as brokerdrain's main thread would.
void runTest(asio::awaitable<void> body) {
  asio::io_context io;
  asio::co_spawn(io, std::move(body), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

// ASSERT_* returns, which a coroutine may not do.
#define CO_ASSERT(cond)                \
  if (!(cond)) {                       \
    ADD_FAILURE() << "failed: " #cond; \
    co_return;                         \
  }

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Opens a connection and closes it again; returns the error text, or "connected".
std::string openError(const std::string& address, const ConnectOptions& options) {
  std::string result;
  runTest([&]() -> asio::awaitable<void> {
    auto conn = co_await Connection::open(address, options);
    result = conn ? "connected" : conn.error().message;
  }());
  return result;
}

Frame connected(std::string heartBeat = "0,0") {
  return Frame{"CONNECTED", {{"version", "1.2"}, {"heart-beat", heartBeat}}, ""};
}

Frame message(const std::string& sub, const std::string& body) {
  return Frame{"MESSAGE", {{"subscription", sub}, {"destination", "/queue/q"}}, body};
}

ConnectOptions quick(std::vector<std::string>* lines = nullptr) {
  ConnectOptions o;
  o.connectTimeout = 3000ms;
  o.receiptTimeout = 3000ms;
  if (lines) o.log = [lines](std::string_view l) { lines->emplace_back(l); };
  return o;
}

// The connection on the caller's thread, or on a network thread of its own as brokerdrain
// runs it, with the reader on the caller's.
void connectSubscribeReceiveDisconnect(bool networkThread) {
  SCOPED_TRACE(networkThread ? "network thread" : "one thread");
  asio::io_context network;
  auto networkWork = asio::make_work_guard(network);
  std::thread networkRunner;
  if (networkThread) networkRunner = std::thread([&] { network.run(); });
  ScriptedBroker broker;
  std::thread script([&] {
    broker.accept();
    Frame c = broker.readFrame();
    EXPECT_EQ(c.command, "CONNECT");
    std::vector<std::pair<std::string, std::string>> want = {{"host", "127.0.0.1"},
                                                             {"heart-beat", "10000,10000"},
                                                             {"login", "user"},
                                                             {"passcode", "pa:ss"},
                                                             {"accept-version", "1.0,1.1,1.2"}};
    EXPECT_EQ(c.headers, want);
    broker.send(connected());
    Frame s = broker.readFrame();
    EXPECT_EQ(s.command, "SUBSCRIBE");
    EXPECT_EQ(*s.header("destination"), "/queue/a:b");
    EXPECT_EQ(*s.header("ack"), "auto");
    for (int i = 0; i < 40; ++i) broker.send(message(*s.header("id"), "m" + std::to_string(i)));
    broker.send(message(*s.header("id"), std::string("\0z", 2)));
    Frame u = broker.readFrame();
    EXPECT_EQ(u.command, "UNSUBSCRIBE");
    EXPECT_EQ(*u.header("id"), *s.header("id"));
    Frame d = broker.readFrame();
    EXPECT_EQ(d.command, "DISCONNECT");
    broker.send(Frame{"RECEIPT", {{"receipt-id", *d.header("receipt")}}, ""});
    broker.close();
  });
  auto opts = quick();
  opts.login = "user";
  opts.passcode = "pa:ss";
  opts.subscriptionBuffer = 2;  // the reader pauses and resumes many times
  if (networkThread) opts.executor = network.get_executor();
  runTest([&]() -> asio::awaitable<void> {
    auto conn = co_await Connection::open(broker.address(), opts);
    CO_ASSERT(conn.has_value());
    EXPECT_EQ((*conn)->version(), Version::V1_2);
    auto sub = co_await (*conn)->subscribe("/queue/a:b", "auto");
    CO_ASSERT(sub.has_value());
    co_await sleepFor(200ms);  // let the buffer fill up
    for (int i = 0; i < 40; ++i) {
      auto item = co_await (*sub)->next();
      CO_ASSERT(item && item->has_value());
      EXPECT_EQ((*item)->body, "m" + std::to_string(i));
      EXPECT_EQ((*item)->destination, "/queue/q");
    }
    auto last = co_await (*sub)->next();
    CO_ASSERT(last && last->has_value());
    EXPECT_EQ((*last)->body, std::string("\0z", 2));
    EXPECT_TRUE((co_await (*conn)->unsubscribe(**sub)).has_value());
    EXPECT_TRUE((co_await (*conn)->disconnect()).has_value());
  }());
  script.join();
  networkWork.reset();
  if (networkRunner.joinable()) networkRunner.join();
}

TEST(StompClient, ConnectSubscribeReceiveDisconnect) {
  connectSubscribeReceiveDisconnect(false);
  connectSubscribeReceiveDisconnect(true);
}

TEST(StompClient, OmitsLoginAndPasscodeWhenBothEmpty) {
  ScriptedBroker broker;
  std::thread script([&] {
    broker.accept();
    Frame c = broker.readFrame();
    EXPECT_FALSE(c.header("login"));
    EXPECT_FALSE(c.header("passcode"));
    broker.send(connected());
  });
  runTest([&]() -> asio::awaitable<void> {
    auto conn = co_await Connection::open(broker.address(), quick());
    EXPECT_TRUE(conn.has_value());
  }());
  script.join();
}

TEST(StompClient, ConnectFailuresAreErrors) {
  {
    ScriptedBroker broker;
    std::thread script([&] {
      broker.accept();
      broker.readFrame();
      broker.send(Frame{"ERROR", {{"message", "Authentication failed"}}, ""});
    });
    EXPECT_EQ(openError(broker.address(), quick()),
              "connection rejected by broker: Authentication failed");
    script.join();
  }
  {
    ScriptedBroker broker;
    std::thread script([&] {
      broker.accept();
      broker.readFrame();
      broker.send(Frame{"CONNECTED", {{"version", "2.0"}}, ""});
    });
    EXPECT_EQ(openError(broker.address(), quick()), "unsupported protocol version 2.0");
    script.join();
  }
  {
    std::string address;
    {
      ScriptedBroker gone;
      address = gone.address();
    }
    std::string error = openError(address, quick());
    EXPECT_EQ(error.rfind("dial tcp " + address + ": ", 0), 0u) << error;
  }
  {
    // A port that is not a number is looked up as a service name, and there is none.
    EXPECT_EQ(openError("127.0.0.1:no-such-service", quick()),
              "dial tcp 127.0.0.1:no-such-service: lookup 127.0.0.1: Service not found");
  }
  {
    ScriptedBroker silent;  // accepts (backlog) but never answers
    auto opts = quick();
    opts.connectTimeout = 300ms;
    EXPECT_EQ(openError(silent.address(), opts), "timed out waiting for CONNECTED");
  }
}

TEST(StompClient, ANameIsLookedUpAndItsAddressDialled) {
  ScriptedBroker broker;
  std::thread script([&] {
    broker.accept();
    broker.readFrame();
    broker.send(connected());
  });
  const std::string port = broker.address().substr(broker.address().rfind(':') + 1);
  EXPECT_EQ(openError("localhost:" + port, quick()), "connected");
  script.join();
}

TEST(StompClient, HeartBeatsAreSentAndTheirAbsenceEndsTheSubscription) {
  ScriptedBroker broker;
  std::thread script([&] {
    broker.accept();
    broker.readFrame();
    // We send every 100 ms and want the client's beats every 150 ms.
    broker.send(connected("100,150"));
    broker.readFrame();  // SUBSCRIBE
    // The client's beats arrive as bare EOLs, which readFrame skips; the next frame would
    // block, so just watch the socket for a while and then go quiet.
    broker.send("\n");
  });
  std::vector<std::string> lines;
  auto opts = quick(&lines);
  opts.sendHeartBeat = 50ms;
  opts.receiveHeartBeat = 50ms;
  opts.heartBeatGrace = 100ms;
  std::vector<bool> link;
  opts.linkChanged = [&link](bool up) { link.push_back(up); };
  runTest([&]() -> asio::awaitable<void> {
    auto conn = co_await Connection::open(broker.address(), opts);
    CO_ASSERT(conn.has_value());
    EXPECT_EQ(link, std::vector<bool>{true});
    EXPECT_EQ((*conn)->sendInterval(), 50ms);     // max(50, 150) less the grace
    EXPECT_EQ((*conn)->receiveTimeout(), 300ms);  // twice max(50, 100) plus the grace
    auto sub = co_await (*conn)->subscribe("/queue/q", "auto");
    CO_ASSERT(sub.has_value());
    auto start = std::chrono::steady_clock::now();
    auto item = co_await (*sub)->next();
    CO_ASSERT(item.has_value() && !item->has_value());
    EXPECT_NE(item->error().message.find("heart-beat time-out"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_FALSE((co_await (*sub)->next()).has_value());  // ended
    EXPECT_EQ(link, (std::vector<bool>{true, false}));    // told once, when the link went
    CO_ASSERT(lines.size() == 1u);
    EXPECT_EQ(lines[0].rfind("[STOMP] Connection to " + broker.address() + " lost: heart-beat", 0),
              0u);
    EXPECT_FALSE((co_await (*conn)->disconnect()).has_value());  // nothing left to disconnect
    EXPECT_EQ(link.size(), 2u);
  }());
  script.join();
}

TEST(StompClient, BrokerErrorFrameEndsTheSubscriptionAndIsLogged) {
  ScriptedBroker broker;
  std::thread script([&] {
    broker.accept();
    broker.readFrame();
    broker.send(connected());
    Frame s = broker.readFrame();
    broker.send(message(*s.header("id"), "before"));
    broker.send(Frame{"ERROR", {{"message", "queue deleted"}}, "details"});
  });
  std::vector<std::string> lines;
  runTest([&]() -> asio::awaitable<void> {
    auto conn = co_await Connection::open(broker.address(), quick(&lines));
    CO_ASSERT(conn.has_value());
    auto sub = co_await (*conn)->subscribe("/queue/q", "auto");
    CO_ASSERT(sub.has_value());
    auto first = co_await (*sub)->next();
    CO_ASSERT(first && first->has_value());
    EXPECT_EQ((*first)->body, "before");
    auto err = co_await (*sub)->next();
    CO_ASSERT(err && !err->has_value());
    EXPECT_EQ(err->error().message, "broker sent ERROR: queue deleted");
    CO_ASSERT(lines.size() == 1u);
    EXPECT_EQ(lines[0], "[STOMP] ERROR frame from " + broker.address() + " ends subscription " +
                            (*sub)->id() + " to /queue/q: queue deleted");
    EXPECT_FALSE((co_await (*conn)->subscribe("/queue/q", "auto")).has_value());
  }());
  script.join();
}

// Frames arrive in many reads, with and without content-length; past the limit a frame is
// refused with a line naming the broker and the size, and the subscription ends.
TEST(StompClient, LargeFramesArriveWholeAndARefusedOneIsLogged) {
  const std::string big(900u << 10, 'b');
  ScriptedBroker broker;
  std::thread script([&] {
    broker.accept();
    broker.readFrame();
    broker.send(connected());
    Frame s = broker.readFrame();
    const std::string id = *s.header("id");
    broker.send("MESSAGE\nsubscription:" + id + "\n\n" + big + std::string(1, '\0'));
    broker.send(message(id, big));
    try {
      broker.send(message(id, std::string(2u << 20, 'x')));
    } catch (const std::exception&) {
      // The client may close the socket before the whole frame is written.
    }
  });
  std::vector<std::string> lines;
  auto opts = quick(&lines);
  opts.maxFrameBytes = 1u << 20;
  runTest([&]() -> asio::awaitable<void> {
    auto conn = co_await Connection::open(broker.address(), opts);
    CO_ASSERT(conn.has_value());
    auto sub = co_await (*conn)->subscribe("/queue/q", "auto");
    CO_ASSERT(sub.has_value());
    for (int i = 0; i < 2; ++i) {
      auto item = co_await (*sub)->next();
      CO_ASSERT(item && item->has_value());
      EXPECT_TRUE((*item)->body == big) << i;
    }
    auto refused = co_await (*sub)->next();
    CO_ASSERT(refused && !refused->has_value());
    CO_ASSERT(lines.size() == 1u);
    EXPECT_EQ(lines[0], "[ERROR] Refused a frame from " + broker.address() +
                            ": frame too large: at least 2097224 bytes");
  }());
  script.join();
}

// A frame that breaks the protocol ends the connection as a protocol error, not as a refused
// message.
TEST(StompClient, MalformedFrameEndsTheConnection) {
  ScriptedBroker broker;
  std::thread script([&] {
    broker.accept();
    broker.readFrame();
    broker.send(connected());
    broker.readFrame();  // SUBSCRIBE
    broker.send(std::string("message\n\n\0", 10));
  });
  std::vector<std::string> lines;
  runTest([&]() -> asio::awaitable<void> {
    auto conn = co_await Connection::open(broker.address(), quick(&lines));
    CO_ASSERT(conn.has_value());
    auto sub = co_await (*conn)->subscribe("/queue/q", "auto");
    CO_ASSERT(sub.has_value());
    auto item = co_await (*sub)->next();
    CO_ASSERT(item && !item->has_value());
    EXPECT_EQ(item->error().message, "protocol error: malformed frame: bad command");
    EXPECT_TRUE(item->error().is(FrameError::Malformed));
    CO_ASSERT(lines.size() == 1u);
    EXPECT_EQ(lines[0], "[STOMP] Connection to " + broker.address() +
                            " lost: protocol error: malformed frame: bad command");
  }());
  script.join();
}

// finish(): what the broker sent before reading DISCONNECT still arrives, then the receipt
// ends the subscription cleanly; without a receipt it ends with an error after the limit.
TEST(StompClient, FinishHandsOnWhatArrivesBeforeTheReceipt) {
  for (bool receipt : {true, false}) {
    SCOPED_TRACE(receipt ? "receipt" : "no receipt");
    ScriptedBroker broker;
    std::thread script([&] {
      broker.accept();
      broker.readFrame();
      broker.send(connected());
      Frame s = broker.readFrame();
      const std::string id = *s.header("id");
      for (int i = 0; i < 3; ++i) broker.send(message(id, "early" + std::to_string(i)));
      Frame d = broker.readFrame();
      EXPECT_EQ(d.command, "DISCONNECT");
      // Sent before the broker took in the DISCONNECT: ours all the same.
      for (int i = 0; i < 20; ++i) broker.send(message(id, "late" + std::to_string(i)));
      if (receipt) broker.send(Frame{"RECEIPT", {{"receipt-id", *d.header("receipt")}}, ""});
      std::this_thread::sleep_for(500ms);
      broker.close();
    });
    auto opts = quick();
    opts.subscriptionBuffer = 4;  // reading pauses and goes on during the finish
    std::vector<bool> link;
    opts.linkChanged = [&link](bool up) { link.push_back(up); };
    runTest([&]() -> asio::awaitable<void> {
      auto conn = co_await Connection::open(broker.address(), opts);
      CO_ASSERT(conn.has_value());
      auto sub = co_await (*conn)->subscribe("/queue/q", "auto");
      CO_ASSERT(sub.has_value());
      auto first = co_await (*sub)->next();
      CO_ASSERT(first && first->has_value());
      EXPECT_EQ((*first)->body, "early0");
      (*conn)->finish(200ms);
      std::vector<std::string> bodies;
      std::optional<Error> end;
      for (;;) {
        auto item = co_await (*sub)->next();
        if (!item) break;
        if (!*item) {
          end = item->error();
          break;
        }
        bodies.push_back((*item)->body);
        if (receipt) co_await sleepFor(5ms);  // a busy reader
      }
      EXPECT_EQ(bodies.size(), 22u);
      EXPECT_EQ(bodies.empty() ? "" : bodies.back(), "late19");
      if (receipt)
        EXPECT_FALSE(end.has_value()) << end->message;
      else
        EXPECT_TRUE(end && end->message == "no receipt for DISCONNECT within 200 ms");
      EXPECT_EQ(link, (std::vector<bool>{true, false}));
    }());
    script.join();
  }
}

// Client acknowledgement: SUBSCRIBE carries the extra headers after its own, and each ACK
// names the message as the negotiated version wants; the ACKs of one batch arrive together
// and in order, and one for a connection that has gone is dropped.
TEST(StompClient, AcksNameTheMessageAsTheVersionWants) {
  struct Case {
    std::string version;
    std::vector<std::pair<std::string, std::string>> ack;  // of the message "m1"; sub id is $
  };
  const Case cases[] = {
      {"1.2", {{"id", "ack-m1"}}},
      {"1.1", {{"subscription", "$"}, {"message-id", "m1"}}},
      {"1.0", {{"message-id", "m1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    ScriptedBroker broker;
    std::vector<Frame> acks;
    std::string subId;
    std::thread script([&] {
      broker.accept();
      broker.readFrame();
      broker.send(Frame{"CONNECTED", {{"version", c.version}, {"heart-beat", "0,0"}}, ""});
      Frame s = broker.readFrame();
      subId = *s.header("id");
      std::vector<std::pair<std::string, std::string>> want = {{"destination", "/queue/q"},
                                                               {"ack", "client-individual"},
                                                               {"id", subId},
                                                               {"activemq.prefetchSize", "64"}};
      EXPECT_EQ(s.headers, want);
      for (int i = 1; i <= 3; ++i) {
        const std::string id = "m" + std::to_string(i);
        broker.send(Frame{"MESSAGE",
                          {{"subscription", subId},
                           {"message-id", id},
                           {"ack", "ack-" + id},
                           {"destination", "q"}},
                          "body" + id});
      }
      for (int i = 0; i < 3; ++i) acks.push_back(broker.readFrame());
      broker.close();
    });
    runTest([&]() -> asio::awaitable<void> {
      auto conn = co_await Connection::open(broker.address(), quick());
      CO_ASSERT(conn.has_value());
      // Named first: g++ 12 cannot keep a braced list in a coroutine frame.
      std::vector<std::pair<std::string, std::string>> prefetch;
      prefetch.emplace_back("activemq.prefetchSize", "64");
      auto sub = co_await (*conn)->subscribe("/queue/q", "client-individual", std::move(prefetch));
      CO_ASSERT(sub.has_value());
      std::vector<Ack> batch;
      for (int i = 0; i < 3; ++i) {
        auto item = co_await (*sub)->next();
        CO_ASSERT(item && item->has_value());
        batch.push_back((*conn)->ackFor(**sub, **item));
      }
      sendAcks(batch);
      EXPECT_TRUE(batch.empty());
      auto end = co_await (*sub)->next();  // the broker closes once it has the ACKs
      EXPECT_TRUE(end && !end->has_value());
      batch.push_back((*conn)->ackFor(**sub, Message{}));
      sendAcks(batch);  // the link is down: nothing is sent, nothing fails
    }());
    script.join();
    ASSERT_EQ(acks.size(), 3u);
    auto want = c.ack;
    for (auto& [k, v] : want) v = v == "$" ? subId : v;
    EXPECT_EQ(acks[0].command, "ACK");
    EXPECT_EQ(acks[0].headers, want);
    EXPECT_EQ(acks[2].headers.back().second, c.version == "1.2" ? "ack-m3" : "m3");
  }
}

TEST(SplitHostPort, HandlesNamesAndBracketedV6) {
  EXPECT_EQ(*splitHostPort("host:61613"),
            std::make_pair(std::string("host"), std::string("61613")));
  EXPECT_EQ(*splitHostPort("[::1]:61613"),
            std::make_pair(std::string("::1"), std::string("61613")));
  EXPECT_FALSE(splitHostPort("hostonly").has_value());
}

}  // namespace
}  // namespace brokerdrain::stomp
