/*
 * Closes a held descriptor on reset, and opens files always close-on-exec (and binary and
 * non-inherited on Windows). A failed open becomes a message naming the path.
 */
#include "common/fd.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace common {

void Fd::reset(int fd) {
  // Closing is skipped when the same descriptor is handed in again, so reset(get()) keeps it open.
  if (fd_ >= 0 && fd_ != fd) {
#ifdef _WIN32
    ::_close(fd_);
#else
    ::close(fd_);
#endif
  }
  fd_ = fd;
}

std::expected<Fd, Error> openFd(const std::filesystem::path& path, int flags, int mode) {
  return openFd(path.c_str(), flags, mode);
}

std::expected<Fd, Error> openFd(const std::filesystem::path::value_type* path, int flags,
                                int mode) {
#ifdef _WIN32
  int fd = ::_wopen(path, flags | O_BINARY | O_NOINHERIT, mode);
#else
  int fd = ::open(path, flags | O_CLOEXEC, static_cast<mode_t>(mode));
#endif
  if (fd < 0) {
    // errno is saved before the path conversion and string building that follow could change it.
    const int err = errno;
    return std::unexpected(
        Error("open " + std::filesystem::path(path).string() + ": " + std::strerror(err)));
  }
  return Fd(fd);
}

}  // namespace common
