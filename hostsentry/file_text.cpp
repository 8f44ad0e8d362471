/*
 * Reads a whole file through a descriptor, 4096 bytes at a time, until read returns 0.
 */
#include "hostsentry/file_text.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/fd.h"

namespace hostsentry {

std::expected<std::string, common::Error> readFileText(const std::filesystem::path& path) {
  auto fd = common::openFd(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    // A signal that interrupts the read is not an error; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return std::unexpected(
          common::Error(fmt::format("read {}: {}", path.string(), std::strerror(errno))));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace hostsentry
