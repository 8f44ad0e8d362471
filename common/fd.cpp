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
#ifdef _WIN32
  int fd = ::_wopen(path.c_str(), flags | O_BINARY | O_NOINHERIT, mode);
#else
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
#endif
  if (fd < 0) return std::unexpected(Error("open " + path.string() + ": " + std::strerror(errno)));
  return Fd(fd);
}

}  // namespace common
