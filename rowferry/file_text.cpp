/*
 * Reads a whole file into a string by calling read() into a 64 KiB stack buffer until it returns
 * zero. An open failure is passed on as openFd reported it.
 */
#include "rowferry/file_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/fd.h"

namespace rowferry {

std::expected<std::string, common::Error> readFileText(const std::filesystem::path& path) {
  auto fd = common::openFd(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  std::string text;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    // A read that a signal interrupted is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return std::unexpected(
          common::Error("read " + path.string() + ": " +
                        (errno == EISDIR ? "is a directory" : std::strerror(errno))));
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace rowferry
