#include "callpulse/ws_hub.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "callpulse/metrics.h"
#include "callpulse/ws_frame.h"

namespace callpulse {
namespace {

// A connection that records what it is sent. It takes a frame whole at once, or, with
// `partly`, finishes it later on another thread as a slow real one does; `fail` makes
// either way fail.
class FakeConn : public WsConn {
 public:
  explicit FakeConn(bool partly = false, bool fail = false) : partly(partly), fail(fail) {}

  Sent send(const WireFrame& frame, std::chrono::steady_clock::time_point,
            const std::shared_ptr<SendGroup>& group, std::size_t slot) override {
    std::lock_guard lock(mu);
    frames.push_back(frame);
    if (!partly) {
      if (fail || closed) return Sent::Failed;
      received.push_back(*frame);
      return Sent::Whole;
    }
    bool ok = !fail && !closed;
    if (ok) received.push_back(*frame);
    std::thread([group, slot, ok] { group->report(slot, ok); }).detach();
    return Sent::Queued;
  }
  void close() override {
    std::lock_guard lock(mu);
    closed = true;
  }
  std::vector<std::string> got() {
    std::lock_guard lock(mu);
    return received;
  }

  std::mutex mu;
  const bool partly;
  const bool fail;
  bool closed = false;
  std::vector<std::string> received;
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
  auto a = std::make_shared<FakeConn>(), b = std::make_shared<FakeConn>(/*partly=*/true),
       other = std::make_shared<FakeConn>();
  hub->registerConn("1001", a);
  hub->registerConn("1001", b);
  hub->registerConn("1002", other);
  int waits = 0;
  hub->setWaiter([&](SendGroup& group, std::size_t queued, auto) {
    ++waits;
    group.wait(queued);
  });
  hub->broadcast("1001", msgFor("1001"));
  hub->broadcast("1001", msgFor("1001"));
  EXPECT_EQ(waits, 2);  // once per broadcast that had a send to wait for
  std::vector<std::string> want(2, encodeTextFrame(encodeWsMsg(msgFor("1001"))));
  EXPECT_EQ(a->got(), want);
  EXPECT_EQ(b->got(), want);
  EXPECT_TRUE(other->got().empty());
  // Encoded once per broadcast: both connections were handed the same bytes.
  EXPECT_EQ(a->frames[0].get(), b->frames[0].get());
}

TEST(WsHub, FailedSendDropsAndClosesOnlyThatConnection) {
  // Failing at once, or later while the rest of the frame is being written.
  for (bool partly : {false, true}) {
    SCOPED_TRACE(partly ? "fails later" : "fails at once");
    auto hub = newWsHub();
    auto good = std::make_shared<FakeConn>(), slow = std::make_shared<FakeConn>(true),
         stuck = std::make_shared<FakeConn>(partly, /*fail=*/true);
    hub->registerConn("1001", good);
    hub->registerConn("1001", stuck);
    hub->registerConn("1001", slow);
    hub->broadcast("1001", msgFor("1001"));
    EXPECT_TRUE(stuck->closed);
    EXPECT_FALSE(good->closed);
    EXPECT_FALSE(slow->closed);
    EXPECT_EQ(hub->connectionCount("1001"), 2u);
    hub->broadcast("1001", msgFor("1001"));
    EXPECT_EQ(good->got().size(), 2u);
    EXPECT_EQ(slow->got().size(), 2u);
    EXPECT_EQ(stuck->frames.size(), 1u);  // not tried again
  }
}

// Held broadcasts reach each connection in one send at the flush, in their order; a
// connection that fails is dropped and its messages are not counted as sent.
TEST(WsHub, HeldBroadcastsLeaveInOneSendPerConnectionAtTheFlush) {
  auto hub = newWsHub();
  auto a = std::make_shared<FakeConn>(), b = std::make_shared<FakeConn>(/*partly=*/true),
       c = std::make_shared<FakeConn>(), d = std::make_shared<FakeConn>(),
       broken = std::make_shared<FakeConn>(false, /*fail=*/true);
  hub->registerConn("1001", a);
  hub->registerConn("1001", b);
  hub->registerConn("1001", broken);
  hub->registerConn("1002", c);
  hub->registerConn("1002", d);
  hub->registerConn("1002", a);  // a follows both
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
  for (const auto& conn : {a, b, c, d, broken}) EXPECT_TRUE(conn->frames.empty());

  const auto sentBefore = metrics().messagesSent.load();
  hub->flush();
  const std::string m1 = frame(msg("1001", "1")), m2 = frame(msg("1002", "2")),
                    m3 = frame(msg("1001", "3"));
  EXPECT_EQ(a->got(), std::vector<std::string>{m1 + m2 + m3});
  EXPECT_EQ(b->got(), std::vector<std::string>{m1 + m3});
  EXPECT_EQ(c->got(), std::vector<std::string>{m2});
  // A lone message is not copied: the connections share its bytes.
  EXPECT_EQ(c->frames[0].get(), d->frames[0].get());
  EXPECT_TRUE(broken->closed);
  EXPECT_EQ(hub->connectionCount("1001"), 2u);
  EXPECT_EQ(metrics().messagesSent.load() - sentBefore, 3u + 2u + 1u + 1u);

  // Nothing is held twice, and the next flush sends only what came since.
  hub->flush();
  EXPECT_EQ(a->frames.size(), 1u);
  hub->broadcast("1002", msg("1002", "5"));
  hub->flush();
  EXPECT_EQ(c->got(), (std::vector<std::string>{m2, frame(msg("1002", "5"))}));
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
