// systemd's end of sd_notify for end-to-end scenarios: a datagram socket that a daemon is
// given as NOTIFY_SOCKET, and every message it has sent there, in order.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/harness/process.h"

namespace harness {

class NotifySocket {
 public:
  explicit NotifySocket(std::filesystem::path path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.string().copy(addr.sun_path, sizeof addr.sun_path - 1);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~NotifySocket() { ::close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool ok() const { return ok_; }
  std::string env() const { return "NOTIFY_SOCKET=" + path_.string(); }
  const std::vector<std::string>& messages() {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) all_.emplace_back(buf, n);
    return all_;
  }
  long count(const std::string& message) { return std::ranges::count(messages(), message); }
  bool waitFor(const std::string& message, std::chrono::milliseconds timeout) {
    return waitUntil([&] { return count(message) > 0; }, timeout);
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool ok_ = false;
  std::vector<std::string> all_;
};

}  // namespace harness
