// systemd's end of sd_notify for end-to-end tests: a datagram socket in the scenario's
// scratch folder, handed to a daemon as NOTIFY_SOCKET, whose messages the test reads.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/harness/sandbox.h"

namespace harness {

class NotifySocket {
 public:
  NotifySocket() {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.string().copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~NotifySocket() { ::close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  std::string env() const { return "NOTIFY_SOCKET=" + path_.string(); }
  // Every message so far, in order of arrival.
  const std::vector<std::string>& messages() {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) all_.emplace_back(buf, n);
    return all_;
  }
  std::size_t count(const std::string& message) {
    return static_cast<std::size_t>(std::ranges::count(messages(), message));
  }

 private:
  std::filesystem::path path_ = scratch() / "notify";
  int fd_ = -1;
  std::vector<std::string> all_;
};

}  // namespace harness
