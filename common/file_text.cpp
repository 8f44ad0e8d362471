/*
 * Reads a whole file through a close-on-exec descriptor in 64 KiB chunks until end of file,
 * tagging each failure with a FileTextError kind.
 */
#include "common/file_text.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "common/fd.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace common {

std::expected<std::string, Error> readFileText(const std::filesystem::path& path) {
  auto fd = openFd(path, O_RDONLY);
  if (!fd) return std::unexpected(Error(FileTextError::Open, fd.error().message));
  std::string text;
  char buf[64 * 1024];
  for (;;) {
    auto n = ::read(fd->get(), buf, sizeof buf);
    // An interrupted read is retried, not reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int cause = errno;
      // EISDIR gets its own kind because on Linux a directory opens fine and fails only here.
      return std::unexpected(Error(cause == EISDIR ? FileTextError::Directory : FileTextError::Read,
                                   "read " + path.string() + ": " + std::strerror(cause)));
    }
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace common
