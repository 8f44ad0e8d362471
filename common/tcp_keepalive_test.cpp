/*
 * Reads back each option enableKeepalive sets on a fresh IPv4 TCP socket, and checks
 * libpqKeepaliveParams for one set of times.
 */
#include "common/tcp_keepalive.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <map>

#include "common/fd.h"

namespace common {
namespace {

// Starts at -1; a failed getsockopt counts as a test failure.
int option(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  EXPECT_EQ(getsockopt(fd, level, name, &value, &len), 0);
  return value;
}

TEST(TcpKeepalive, ASocketFindsADeadPeerWithinAMinute) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(s);
  // The socket is neither bound nor connected, so the options are taken before any connection.
  ASSERT_TRUE(enableKeepalive(s.get()));
  EXPECT_EQ(option(s.get(), SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(s.get(), IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(option(s.get(), IPPROTO_TCP, TCP_KEEPINTVL), 10);
  EXPECT_EQ(option(s.get(), IPPROTO_TCP, TCP_KEEPCNT), 3);
  // (30 + 10 * 3) s = 60 s, in milliseconds.
  EXPECT_EQ(option(s.get(), IPPROTO_TCP, TCP_USER_TIMEOUT), 60000);
  // A descriptor of -1 makes the first setsockopt fail, so the call returns an error.
  EXPECT_FALSE(enableKeepalive(-1));
}

TEST(TcpKeepalive, LibpqGetsTheSameFigures) {
  // 5 + 2 * 4 = 13 s, so tcp_user_timeout must be "13000".
  const auto params = libpqKeepaliveParams(
      {.idle = std::chrono::seconds(5), .interval = std::chrono::seconds(2), .probes = 4});
  const std::map<std::string, std::string> got(params.begin(), params.end());
  const std::map<std::string, std::string> want{{"keepalives", "1"},
                                                {"keepalives_idle", "5"},
                                                {"keepalives_interval", "2"},
                                                {"keepalives_count", "4"},
                                                {"tcp_user_timeout", "13000"}};
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace common
