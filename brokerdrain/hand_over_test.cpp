#include "brokerdrain/hand_over.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brokerdrain {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Item = std::pair<int, int>;  // giver, sequence number

asio::awaitable<void> give(HandOver<Item>& q, int giver, int count, std::atomic<int>* handed) {
  for (int i = 0; i < count; ++i) {
    Item item{giver, i};  // not braced in the co_await: see consumer.cpp
    co_await q.put(std::move(item));
    ++*handed;
  }
}

// The givers' thread, as brokerdrain's network thread.
struct GiverThread {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~GiverThread() {
    work.reset();
    io.stop();
    thread.join();
  }
};

TEST(HandOver, PutCompletesOnlyOnceTakenWhileTheGiversThreadRunsOn) {
  GiverThread givers;
  HandOver<Item> q;
  std::atomic<int> handed = 0;
  std::atomic<int> ticks = 0;
  asio::co_spawn(givers.io, give(q, 0, 1, &handed), asio::detached);
  // Other work on the givers' thread goes on while the put waits (heart-beats do this).
  auto ticker = [&]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (;;) {
      t.expires_after(5ms);
      co_await t.async_wait(asio::use_awaitable);
      ++ticks;
    }
  };
  asio::co_spawn(givers.io, ticker(), asio::detached);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(handed, 0);  // nobody has taken it yet
  EXPECT_GT(ticks, 5);
  EXPECT_EQ(q.take(), (Item{0, 0}));
  for (int i = 0; i < 200 && handed == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(handed, 1);
}

TEST(HandOver, KeepsEachGiversOrderAcrossGivers) {
  GiverThread givers;
  HandOver<Item> q;
  constexpr int kGivers = 3, kEach = 2000;
  std::atomic<int> handed[kGivers] = {};
  for (int g = 0; g < kGivers; ++g)
    asio::co_spawn(givers.io, give(q, g, kEach, &handed[g]), asio::detached);
  std::vector<int> next(kGivers, 0);
  for (int taken = 0; taken < kGivers * kEach; ++taken) {
    auto [g, i] = q.take();
    ASSERT_EQ(i, next[g]++);
  }
  EXPECT_EQ(next, std::vector<int>(kGivers, kEach));
}

}  // namespace
}  // namespace brokerdrain
