#include "brokerdrain/hand_over.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace brokerdrain {
namespace {

using namespace std::chrono_literals;

TEST(HandOver, PutReturnsOnlyOnceTaken) {
  HandOver<int> q;
  std::atomic<bool> returned{false};
  std::thread giver([&] {
    q.put(7);
    returned = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned);  // nobody has taken it yet
  EXPECT_EQ(q.take(), 7);
  giver.join();
  EXPECT_TRUE(returned);
}

TEST(HandOver, KeepsEachGiversOrderAcrossGivers) {
  HandOver<std::pair<int, int>> q;
  constexpr int kGivers = 3, kEach = 200;
  std::vector<std::thread> givers;
  for (int g = 0; g < kGivers; ++g)
    givers.emplace_back([&, g] {
      for (int i = 0; i < kEach; ++i) q.put({g, i});
    });
  std::vector<int> next(kGivers, 0);
  for (int n = 0; n < kGivers * kEach; ++n) {
    auto [g, i] = q.take();
    EXPECT_EQ(i, next[g]++);
  }
  for (auto& t : givers) t.join();
}

}  // namespace
}  // namespace brokerdrain
