#include "callpulse/ws_hub.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "callpulse/ws_frame.h"

namespace callpulse {
namespace {

// A connection that records what it is sent. It takes a frame whole at once, or, with
// `partly`, finishes it later on another thread as a slow real one does; `fail` makes
// either way fail.
class FakeConn : public WsConn {
 public:
  explicit FakeConn(bool partly = false, bool fail = false) : partly(partly), fail(fail) {}

  Sent send(const WireFrame& frame) override {
    std::lock_guard lock(mu);
    frames.push_back(frame);
    if (!partly) {
      if (fail || closed) return Sent::failed;
      received.push_back(*frame);
      return Sent::whole;
    }
    return Sent::partly;
  }
  void finish(std::chrono::steady_clock::time_point, std::function<void(bool)> done) override {
    bool ok;
    {
      std::lock_guard lock(mu);
      ok = !fail && !closed;
      if (ok) received.push_back(*frames.back());
    }
    std::thread([done, ok] { done(ok); }).detach();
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
  return WsMsg{.Event = "call_state",
               .State = "BRIDGED",
               .Extension = ext,
               .Peer = "2000",
               .Direction = "OUTBOUND"};
}

TEST(WsHub, RegisterAndUnregisterKeepOnlyNonEmptySets) {
  auto hub = NewWsHub();
  auto a = std::make_shared<FakeConn>(), b = std::make_shared<FakeConn>();
  hub->Register("1001", a);
  hub->Register("1001", a);  // twice changes nothing
  hub->Register("1001", b);
  EXPECT_EQ(hub->connectionCount("1001"), 2u);
  hub->Unregister("1002", a);  // not there: no effect
  hub->Unregister("1001", a);
  EXPECT_TRUE(hub->hasExtension("1001"));
  hub->Unregister("1001", b);
  EXPECT_FALSE(hub->hasExtension("1001"));
  hub->Unregister("1001", b);
}

TEST(WsHub, BroadcastReachesEveryConnectionOfTheExtensionOnly) {
  auto hub = NewWsHub();
  auto a = std::make_shared<FakeConn>(), b = std::make_shared<FakeConn>(/*partly=*/true),
       other = std::make_shared<FakeConn>();
  hub->Register("1001", a);
  hub->Register("1001", b);
  hub->Register("1002", other);
  hub->Broadcast("1001", msgFor("1001"));
  hub->Broadcast("1001", msgFor("1001"));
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
    auto hub = NewWsHub();
    auto good = std::make_shared<FakeConn>(), slow = std::make_shared<FakeConn>(true),
         stuck = std::make_shared<FakeConn>(partly, /*fail=*/true);
    hub->Register("1001", good);
    hub->Register("1001", stuck);
    hub->Register("1001", slow);
    hub->Broadcast("1001", msgFor("1001"));
    EXPECT_TRUE(stuck->closed);
    EXPECT_FALSE(good->closed);
    EXPECT_FALSE(slow->closed);
    EXPECT_EQ(hub->connectionCount("1001"), 2u);
    hub->Broadcast("1001", msgFor("1001"));
    EXPECT_EQ(good->got().size(), 2u);
    EXPECT_EQ(slow->got().size(), 2u);
    EXPECT_EQ(stuck->frames.size(), 1u);  // not tried again
  }
}

TEST(WsHub, ConcurrentRegistrationsWhileBroadcasting) {
  auto hub = NewWsHub();
  auto steady = std::make_shared<FakeConn>();
  hub->Register("1001", steady);
  std::thread churn([&] {
    for (int i = 0; i < 500; ++i) {
      auto c = std::make_shared<FakeConn>();
      hub->Register("1001", c);
      hub->Unregister("1001", c);
    }
  });
  for (int i = 0; i < 200; ++i) hub->Broadcast("1001", msgFor("1001"));
  churn.join();
  EXPECT_EQ(steady->got().size(), 200u);
  EXPECT_EQ(hub->connectionCount("1001"), 1u);
}

// As in callpulse itself: the sends complete only while the broadcasting thread runs the
// I/O, and a send whose I/O never comes counts as failed.
TEST(WsHub, WaitsByRunningTheCallersOwnIo) {
  std::deque<std::function<void()>> io;
  class QueuedConn : public WsConn {
   public:
    QueuedConn(std::deque<std::function<void()>>& io, bool completes)
        : io(io), completes(completes) {}
    Sent send(const WireFrame& frame) override {
      pending = frame;
      return Sent::partly;
    }
    void finish(std::chrono::steady_clock::time_point, std::function<void(bool)> done) override {
      if (!completes) return;
      io.push_back([this, done] {
        received.push_back(*pending);
        done(true);
      });
    }
    void close() override { closed = true; }
    std::deque<std::function<void()>>& io;
    bool completes;
    bool closed = false;
    WireFrame pending;
    std::vector<std::string> received;
  };
  auto hub = NewWsHub();
  hub->setIoRunner([&io] {
    if (io.empty()) return false;
    auto work = std::move(io.front());
    io.pop_front();
    work();
    return true;
  });
  auto good = std::make_shared<QueuedConn>(io, true),
       dead = std::make_shared<QueuedConn>(io, false);
  hub->Register("1001", good);
  hub->Register("1001", dead);
  hub->Broadcast("1001", msgFor("1001"));
  EXPECT_EQ(good->received, std::vector<std::string>{encodeTextFrame(encodeWsMsg(msgFor("1001")))});
  EXPECT_TRUE(dead->closed);
  EXPECT_FALSE(good->closed);
  EXPECT_EQ(hub->connectionCount("1001"), 1u);
}

}  // namespace
}  // namespace callpulse
