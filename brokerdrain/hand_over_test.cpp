/*
 * Checks that HandOver's put() completes only once a taker has the item, and that each giver's
 * items reach the taker in the order it put them, even when several givers interleave. Each item
 * carries its giver's number and, as text, its sequence number.
 */
#include "brokerdrain/hand_over.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <utility>
#include <vector>

namespace brokerdrain {
namespace {

namespace asio = boost::asio;
using Item = std::pair<int, std::string>;  // giver, sequence number

// `handed` counts completed puts, that is, items a taker has received.
asio::awaitable<void> give(HandOver<Item>& q, int giver, int count, int* handed) {
  for (int i = 0; i < count; ++i) {
    Item item{giver, std::to_string(i)};  // not braced in the co_await: see consumer.cpp
    co_await q.put(std::move(item));
    ++*handed;
  }
}

TEST(HandOver, PutCompletesOnlyOnceTaken) {
  asio::io_context io;
  HandOver<Item> q;
  int handed = 0;
  asio::co_spawn(io, give(q, 0, 1, &handed), asio::detached);
  // poll runs only what is ready: the giver offers its item and parks, and nobody takes it.
  io.poll();
  EXPECT_EQ(handed, 0);  // nobody has taken it yet
  std::string got;
  // Named: a coroutine lambda's captures live in the lambda, which must outlive the run.
  auto taker = [&]() -> asio::awaitable<void> { got = (co_await q.take()).second; };
  asio::co_spawn(io, taker(), asio::detached);
  io.run();
  EXPECT_EQ(got, "0");
  EXPECT_EQ(handed, 1);
}

TEST(HandOver, KeepsEachGiversOrderAcrossGivers) {
  asio::io_context io;
  HandOver<Item> q;
  constexpr int kGivers = 3, kEach = 200;
  int handed[kGivers] = {};
  // All givers start before the taker, so offers pile up and their order among givers is left to
  // the scheduler.
  for (int g = 0; g < kGivers; ++g)
    asio::co_spawn(io, give(q, g, kEach, &handed[g]), asio::detached);
  std::vector<int> next(kGivers, 0);
  int taken = 0;
  auto taker = [&]() -> asio::awaitable<void> {
    for (; taken < kGivers * kEach; ++taken) {
      // Only the order within each giver is checked, through its own next expected number.
      auto [g, i] = co_await q.take();
      EXPECT_EQ(i, std::to_string(next[g]++));
    }
  };
  asio::co_spawn(io, taker(), asio::detached);
  io.run();
  EXPECT_EQ(taken, kGivers * kEach);
  // Every put completed, because the taker took all 600 items (3 givers × 200).
  EXPECT_EQ(handed[0] + handed[1] + handed[2], kGivers * kEach);
}

}  // namespace
}  // namespace brokerdrain
