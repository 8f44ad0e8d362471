#include "common/service_notify.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/fd.h"

namespace common {
namespace {

// A NOTIFY_SOCKET of our own, read the way systemd reads it.
class NotifySocket {
 public:
  NotifySocket() {
    path_ = std::string(testing::TempDir()) + "/notify-" + std::to_string(::getpid());
    ::unlink(path_.c_str());
    fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  }
  ~NotifySocket() {
    ::unsetenv("NOTIFY_SOCKET");
    ::unlink(path_.c_str());
  }
  std::vector<std::string> received() {
    std::vector<std::string> out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd_.get(), buf, sizeof buf, 0)) > 0;) out.emplace_back(buf, n);
    return out;
  }

 private:
  std::string path_;
  Fd fd_;
};

TEST(ServiceNotify, SendsEachStateAsOneDatagram) {
  NotifySocket socket;
  notifyReady();
  notifyStatus("14 clients on 9 extensions;\n2,318 events relayed");
  notifyWatchdog();
  notifyStopping();
  EXPECT_EQ(socket.received(),
            (std::vector<std::string>{"READY=1",
                                      "STATUS=14 clients on 9 extensions; 2,318 events relayed",
                                      "WATCHDOG=1", "STOPPING=1"}));
}

// A daemon out of descriptors must still tell its status and ping its watchdog.
TEST(ServiceNotify, NoticesGoOutWhenNoDescriptorIsLeft) {
  NotifySocket socket;
  notifyWatchdog();
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<Fd> all;
  for (int fd; (fd = ::dup(0)) >= 0;) all.emplace_back(fd);
  EXPECT_EQ(errno, EMFILE);
  notifyStatus("short of descriptors");
  notifyWatchdog();
  all.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  EXPECT_EQ(socket.received(),
            (std::vector<std::string>{"WATCHDOG=1", "STATUS=short of descriptors", "WATCHDOG=1"}));
}

TEST(ServiceNotify, WatchdogIntervalIsHalfOfWhatSystemdAsksFor) {
  ::unsetenv("WATCHDOG_USEC");
  EXPECT_FALSE(watchdogPingInterval().has_value());
  ::setenv("WATCHDOG_USEC", "20000000", 1);
  ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
  EXPECT_EQ(watchdogPingInterval(), std::chrono::microseconds(10'000'000));
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
}

// 200 ms of WatchdogSec: pings due every 50 ms at divisor 2. Through a 300 ms pause they
// come on time; steps closer together than that send none in between.
TEST(ServiceNotify, WatchdogPacerPingsThroughAPauseAndNotAtEveryStep) {
  NotifySocket socket;
  ::setenv("WATCHDOG_USEC", "200000", 1);
  ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
  WatchdogPacer pacer(2);
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
  for (int i = 0; i < 1000; ++i) pacer.keepAlive();
  EXPECT_EQ(socket.received(), std::vector<std::string>{"WATCHDOG=1"});
  pacer.sleepFor(std::chrono::milliseconds(300));
  const auto pings = socket.received().size();
  EXPECT_GE(pings, 5u);  // 300 ms at 50 ms, give or take the first and last step
  EXPECT_LE(pings, 7u);

  WatchdogPacer outside;  // no WATCHDOG_USEC: it only sleeps
  outside.sleepFor(std::chrono::milliseconds(20));
  outside.keepAlive();
  EXPECT_TRUE(socket.received().empty());
}

TEST(ServiceNotify, OutsideSystemdNothingHappens) {
  ::unsetenv("NOTIFY_SOCKET");
  notifyReady();  // must neither fail nor block
  notifyStatus("x");
}

}  // namespace
}  // namespace common
