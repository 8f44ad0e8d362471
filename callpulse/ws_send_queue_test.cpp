#include "callpulse/ws_send_queue.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <thread>

#include "callpulse/metrics.h"

namespace callpulse {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A send queue on one end of a socket pair with small buffers; the test reads the other.
struct QueueOnPair : ::testing::Test {
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    int small = 8192;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    socket.assign(tcp::v4(), fds[0]);
    peer = fds[1];
    queue.bind(owner, {.failed = [this](bool late) { failures.push_back(late); },
                       .lastSent = [this] { ++lastSent; }});
  }
  void TearDown() override {
    if (peer >= 0) ::close(peer);
  }

  static WireFrame frame(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
  }
  // Reads what has arrived until `n` bytes are here or nothing came for 200 ms, running
  // the queue's waits meanwhile.
  std::string readUpTo(std::size_t n) {
    std::string got;
    char buf[65536];
    for (auto idle = Clock::now(); got.size() < n && Clock::now() - idle < 200ms;) {
      io.poll();
      io.restart();
      ssize_t r = ::read(peer, buf, sizeof buf);
      if (r > 0) {
        got.append(buf, static_cast<std::size_t>(r));
        idle = Clock::now();
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    return got;
  }

  net::io_context io;
  tcp::socket socket{io};
  int peer = -1;
  std::shared_ptr<int> owner = std::make_shared<int>();
  SendQueue queue{socket, nullptr};
  std::vector<bool> failures;
  int lastSent = 0;
};

// Only the first message since the writer last ran asks for it to run; the run writes all
// that is queued, in order, and counts each message once.
TEST_F(QueueOnPair, OneRunWritesEverythingQueuedInOrder) {
  const auto deadline = Clock::now() + kWriteTimeout;
  const auto sentBefore = metrics().messagesSent.load();
  EXPECT_TRUE(queue.push(frame("one "), deadline));
  EXPECT_FALSE(queue.push(frame("two "), deadline));
  EXPECT_FALSE(queue.push(frame("three"), deadline));
  queue.write();
  EXPECT_EQ(readUpTo(13), "one two three");
  EXPECT_EQ(metrics().messagesSent.load() - sentBefore, 3u);
  EXPECT_TRUE(queue.push(frame("four"), deadline));  // the run is over: ask again
  queue.write();
  EXPECT_EQ(readUpTo(4), "four");
  EXPECT_TRUE(failures.empty());
}

// A frame the socket takes only partly is finished before anything after it, whether it
// was queued by the broadcasting thread or is a control frame of ours; what is queued while
// the write waits goes out after it, in order.
TEST_F(QueueOnPair, APartlyWrittenFrameIsFinishedBeforeWhatFollows) {
  const auto deadline = Clock::now() + kWriteTimeout;
  const std::string big(1 << 20, 'b');
  queue.push(frame(big), deadline);
  queue.write();  // the socket takes a few KiB of it
  queue.pushControl("[pong]");
  EXPECT_TRUE(queue.push(frame("[after]"), deadline));
  queue.write();  // a write is under way: this run changes nothing
  queue.pushControl("[close]", /*last=*/true);
  EXPECT_FALSE(queue.push(frame("[too late]"), deadline));
  const std::string want = big + "[pong][after][close]";
  std::string got = readUpTo(want.size() + 100);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "damaged at byte "
                           << std::mismatch(got.begin(), got.end(), want.begin()).first -
                                  got.begin();
  EXPECT_EQ(lastSent, 1);
  EXPECT_TRUE(failures.empty());
}

// A peer that takes nothing more ends the connection once the oldest frame it was to have
// is kWriteTimeout old: frames queued later do not move the deadline on.
TEST_F(QueueOnPair, APeerThatStopsReadingFailsAtTheOldestFramesDeadline) {
  const auto start = Clock::now();
  queue.push(frame(std::string(1 << 20, 'x')), start + kWriteTimeout);
  queue.write();
  std::this_thread::sleep_for(500ms);
  queue.push(frame("later"), Clock::now() + kWriteTimeout);
  while (failures.empty() && Clock::now() - start < kWriteTimeout + 2s) io.run_one_for(100ms);
  const auto took = Clock::now() - start;
  ASSERT_EQ(failures, std::vector<bool>{true});
  EXPECT_GE(took, kWriteTimeout);
  EXPECT_LT(took, kWriteTimeout + 500ms);
  EXPECT_FALSE(queue.push(frame("more"), Clock::now() + kWriteTimeout));
}

TEST_F(QueueOnPair, AWriteErrorFailsAtOnce) {
  ::close(std::exchange(peer, -1));
  queue.push(frame("lost"), Clock::now() + kWriteTimeout);
  queue.write();
  EXPECT_EQ(failures, std::vector<bool>{false});
}

}  // namespace
}  // namespace callpulse
