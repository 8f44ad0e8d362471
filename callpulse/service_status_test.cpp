#include "callpulse/service_status.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <future>
#include <thread>

namespace callpulse {
namespace {

using namespace std::chrono_literals;

// systemd's end of sd_notify, in this process: a datagram socket named by NOTIFY_SOCKET.
class NotifyRecorder {
 public:
  explicit NotifyRecorder(const std::string& watchdogUsec) {
    path_ = std::filesystem::path(testing::TempDir()) / ("notify-" + std::to_string(::getpid()));
    std::filesystem::remove(path_);
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.string().copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
    ::setenv("WATCHDOG_USEC", watchdogUsec.c_str(), 1);
  }
  ~NotifyRecorder() {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::close(fd_);
    std::filesystem::remove(path_);
  }
  const std::vector<std::string>& messages() {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) all_.emplace_back(buf, n);
    return all_;
  }
  long pings() { return std::ranges::count(messages(), "WATCHDOG=1"); }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  std::vector<std::string> all_;
};

// The event loop ticks, as it does while waiting for a quiet softswitch.
void tickFor(ServiceStatus& s, std::chrono::milliseconds d) {
  for (auto until = std::chrono::steady_clock::now() + d;
       std::chrono::steady_clock::now() < until;) {
    s.tick();
    std::this_thread::sleep_for(s.tickEvery() / 5);
  }
}

// The event loop pings, but only while the endpoint's loop is alive too.
TEST(ServiceStatus, ReadyOnceAndPingsOnlyWhileTheEndpointLoopRuns) {
  NotifyRecorder notify("1000000");  // pings wanted every 0.5 s
  boost::asio::io_context io(1);
  auto hub = newWsHub();
  ServiceStatus status(io, *hub);
  std::thread loop([&] {
    auto work = boost::asio::make_work_guard(io);
    io.run();
  });
  EXPECT_EQ(status.tickEvery(), 250ms);

  status.subscribed();
  status.subscribed();  // a second subscription is no second start-up
  tickFor(status, 1500ms);
  EXPECT_GE(notify.pings(), 3);

  // The endpoint's loop hangs: after one ping interval the pings stop.
  std::promise<void> release;
  boost::asio::post(io, [f = release.get_future()]() mutable { f.wait(); });
  tickFor(status, 700ms);
  const auto before = notify.pings();
  tickFor(status, 1000ms);
  EXPECT_EQ(notify.pings(), before);

  release.set_value();
  tickFor(status, 700ms);
  EXPECT_GT(notify.pings(), before);

  io.stop();
  loop.join();
  const auto& m = notify.messages();
  EXPECT_EQ(m.at(0), "STATUS=connecting to the event socket");
  EXPECT_EQ(std::ranges::count(m, "READY=1"), 1);
  EXPECT_TRUE(m.at(2).starts_with("STATUS=0 clients on 0 extensions; ")) << m.at(2);
}

}  // namespace
}  // namespace callpulse
