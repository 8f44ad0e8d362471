// The single owner of a file descriptor, and the one way we open files by descriptor: always
// close-on-exec, so that no child process (mibhost's probes) inherits our files or sockets.
#pragma once

#include <fcntl.h>

#include <expected>
#include <filesystem>
#include <utility>

#include "common/error.h"

namespace common {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor, if any, and holds `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added (and O_BINARY on Windows, where the path is opened as UTF-16).
// Errors read "open <path>: <reason>".
std::expected<Fd, Error> openFd(const std::filesystem::path& path, int flags, int mode = 0);
// The same for a path in the platform's own form (std::filesystem::path::c_str()).
std::expected<Fd, Error> openFd(const std::filesystem::path::value_type* path, int flags,
                                int mode = 0);

}  // namespace common
