#include "callpulse/ws_hub.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "callpulse/ws_frame.h"

namespace callpulse {
namespace {

// A connection that records what it is queued and how often its writer is started. Like a
// real one, it asks for its writer only when no run of it is due yet.
class FakeConn : public WsConn {
 public:
  bool queue(const WireFrame& frame, std::chrono::steady_clock::time_point) override {
    std::lock_guard lock(mu);
    frames.push_back(frame);
    return !std::exchange(due, true);
  }
  void write() override {
    std::lock_guard lock(mu);
    due = false;
    ++writes;
  }
  std::vector<std::string> got() {
    std::lock_guard lock(mu);
    std::vector<std::string> texts;
    for (const auto& f : frames) texts.push_back(*f);
    return texts;
  }

  std::mutex mu;
  bool due = false;
  int writes = 0;
  std::vector<WireFrame> frames;
};

WsMsg msgFor(const std::string& ext) {
  return WsMsg{.event = "call_state",
               .state = "BRIDGED",
               .extension = ext,
               .peer = "2000",
               .direction = "OUTBOUND"};
}

TEST(WsHub, RegisterAndUnregisterKeepOnlyNonEmptySets) {
  auto hub = newWsHub();
  auto a = std::make_shared<FakeConn>(), b = std::make_shared<FakeConn>();
  hub->registerConn("1001", a);
  hub->registerConn("1001", a);  // twice changes nothing
  hub->registerConn("1001", b);
  EXPECT_EQ(hub->connectionCount("1001"), 2u);
  hub->unregisterConn("1002", a);  // not there: no effect
  hub->unregisterConn("1001", a);
  EXPECT_TRUE(hub->hasExtension("1001"));
  hub->unregisterConn("1001", b);
  EXPECT_FALSE(hub->hasExtension("1001"));
  hub->unregisterConn("1001", b);
}

TEST(WsHub, BroadcastReachesEveryConnectionOfTheExtensionOnly) {
  auto hub = newWsHub();
  auto a = std::make_shared<FakeConn>(), b = std::make_shared<FakeConn>(),
       other = std::make_shared<FakeConn>();
  hub->registerConn("1001", a);
  hub->registerConn("1001", b);
  hub->registerConn("1002", other);
  hub->broadcast("1001", msgFor("1001"));
  hub->broadcast("1001", msgFor("1001"));
  std::vector<std::string> want(2, encodeTextFrame(encodeWsMsg(msgFor("1001"))));
  EXPECT_EQ(a->got(), want);
  EXPECT_EQ(b->got(), want);
  EXPECT_EQ(a->writes, 2);  // not held: each broadcast starts the writers
  EXPECT_TRUE(other->got().empty());
  EXPECT_EQ(other->writes, 0);
  // Encoded once per broadcast: both connections were handed the same bytes.
  EXPECT_EQ(a->frames[0].get(), b->frames[0].get());
}

// Held broadcasts only queue, in their order; the flush hands the writer every connection
// queued to, once, in one call, and the next flush only those queued to since.
TEST(WsHub, HeldBroadcastsStartEachWriterOnceAtTheFlush) {
  auto hub = newWsHub();
  auto a = std::make_shared<FakeConn>(), b = std::make_shared<FakeConn>(),
       c = std::make_shared<FakeConn>();
  hub->registerConn("1001", a);
  hub->registerConn("1001", b);
  hub->registerConn("1002", c);
  hub->registerConn("1002", a);  // a follows both
  std::vector<std::vector<std::shared_ptr<WsConn>>> handed;
  hub->setWriter([&](std::vector<std::shared_ptr<WsConn>> conns) {
    for (auto& conn : conns) conn->write();
    handed.push_back(std::move(conns));
  });
  hub->holdBroadcasts();
  auto msg = [](const std::string& ext, const std::string& peer) {
    auto m = msgFor(ext);
    m.peer = peer;
    return m;
  };
  auto frame = [](const WsMsg& m) { return encodeTextFrame(encodeWsMsg(m)); };
  hub->broadcast("1001", msg("1001", "1"));
  hub->broadcast("1002", msg("1002", "2"));
  hub->broadcast("1001", msg("1001", "3"));
  hub->broadcast("1003", msg("1003", "4"));  // nobody follows it
  EXPECT_TRUE(handed.empty());
  EXPECT_EQ(a->got(), (std::vector<std::string>{frame(msg("1001", "1")), frame(msg("1002", "2")),
                                                frame(msg("1001", "3"))}));

  hub->flush();
  ASSERT_EQ(handed.size(), 1u);
  std::vector<std::shared_ptr<WsConn>> want{a, b, c};
  EXPECT_EQ(handed[0], want);

  hub->flush();  // nothing queued since
  EXPECT_EQ(handed.size(), 1u);
  hub->broadcast("1002", msg("1002", "5"));
  hub->flush();
  ASSERT_EQ(handed.size(), 2u);
  want = {c, a};
  EXPECT_EQ(handed[1], want);
  EXPECT_EQ(a->writes, 2);
  EXPECT_EQ(b->writes, 1);
}

TEST(WsHub, ConcurrentRegistrationsWhileBroadcasting) {
  auto hub = newWsHub();
  auto steady = std::make_shared<FakeConn>();
  hub->registerConn("1001", steady);
  std::thread churn([&] {
    for (int i = 0; i < 500; ++i) {
      auto c = std::make_shared<FakeConn>();
      hub->registerConn("1001", c);
      hub->unregisterConn("1001", c);
    }
  });
  for (int i = 0; i < 200; ++i) hub->broadcast("1001", msgFor("1001"));
  churn.join();
  EXPECT_EQ(steady->got().size(), 200u);
  EXPECT_EQ(hub->connectionCount("1001"), 1u);
}

}  // namespace
}  // namespace callpulse
