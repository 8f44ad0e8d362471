// systemd's end of sd_notify for end-to-end scenarios: a datagram socket (by default in the
// scenario's scratch folder) that a daemon is given as NOTIFY_SOCKET, and every message it has
// sent there, in order.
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
#include "tests/harness/sandbox.h"

namespace harness {

class NotifySocket {
 public:
  explicit NotifySocket(std::filesystem::path path = scratch() / "notify")
      : path_(std::move(path)) {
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
  // Every message so far, in order of arrival.
  const std::vector<std::string>& messages() {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) all_.emplace_back(buf, n);
    return all_;
  }
  std::size_t count(const std::string& message) {
    return static_cast<std::size_t>(std::ranges::count(messages(), message));
  }
  bool waitFor(const std::string& message, std::chrono::milliseconds timeout) {
    return waitUntil([&] { return count(message) > 0; }, timeout);
  }
  // The messages that arrived since the previous call.
  std::vector<std::string> take() {
    auto& m = messages();
    std::vector<std::string> fresh(m.begin() + static_cast<std::ptrdiff_t>(taken_), m.end());
    taken_ = m.size();
    return fresh;
  }
  // Where `message` first came, or messages().size() if it never did.
  std::size_t indexOf(const std::string& message) {
    auto& m = messages();
    return static_cast<std::size_t>(std::ranges::find(m, message) - m.begin());
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool ok_ = false;
  std::vector<std::string> all_;
  std::size_t taken_ = 0;
};

}  // namespace harness
