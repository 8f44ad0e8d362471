#include "common/interrupted_calls.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>

#include "common/fd.h"

namespace common {
namespace {

using namespace std::chrono_literals;

std::atomic<int> caught{0};

// SIGUSR1 with a handler installed the way Boost.Asio's signal_set installs one: no
// SA_RESTART, so it interrupts whatever the thread it lands on is blocked in.
class InterruptingSignal : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction sa {};
    sa.sa_handler = [](int) { ++caught; };
    ::sigaction(SIGUSR1, &sa, &old_);
  }
  void TearDown() override { ::sigaction(SIGUSR1, &old_, nullptr); }

  // Sends SIGUSR1 to this thread after a while, then does `after`.
  template <typename F>
  std::thread interruptLater(F after) {
    return std::thread([self = ::pthread_self(), after] {
      std::this_thread::sleep_for(100ms);
      ::pthread_kill(self, SIGUSR1);
      std::this_thread::sleep_for(100ms);
      after();
    });
  }

  struct sigaction old_ {};
};

TEST_F(InterruptingSignal, ABlockedReadResumesOnceTheHandlerRestartsCalls) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  Fd in(ends[0]), out(ends[1]);
  resumeCallsInterruptedBy(SIGUSR1);
  const int before = caught.load();
  auto writer = interruptLater([&] { ASSERT_EQ(::write(out.get(), "x", 1), 1); });
  char c = 0;
  EXPECT_EQ(::read(in.get(), &c, 1), 1) << std::strerror(errno);
  writer.join();
  EXPECT_EQ(c, 'x');
  EXPECT_EQ(caught.load(), before + 1);
}

// A local stream socket whose backlog is full blocks the next connect until the server
// accepts: the signal comes while it waits.
TEST_F(InterruptingSignal, AConnectInterruptedWhileItWaitsStillConnects) {
  // Abstract names: no file to clean up.
  const std::string name = "interrupted-connect-" + std::to_string(::getpid());
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  std::memcpy(at.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  const auto* to = reinterpret_cast<const sockaddr*>(&at);
  Fd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::bind(server.get(), to, length), 0);
  ASSERT_EQ(::listen(server.get(), 0), 0);
  Fd first(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(connectSocket(first.get(), to, length), 0);

  const int before = caught.load();
  auto acceptor = interruptLater([&] { Fd(::accept(server.get(), nullptr, nullptr)); });
  Fd second(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(connectSocket(second.get(), to, length), 0);
  acceptor.join();
  EXPECT_EQ(caught.load(), before + 1);

  // A failure is the errno of the failure.
  Fd nowhere(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  at.sun_path[1] = '-';
  EXPECT_EQ(connectSocket(nowhere.get(), to, length), ECONNREFUSED);
}

}  // namespace
}  // namespace common
