#include "brokerdrain/platform.h"

#include <cerrno>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <cstdio>
#include <memory>
#else
#include <fcntl.h>
#include <unistd.h>

#include "common/fd.h"
#endif

namespace brokerdrain {

namespace {

std::unexpected<Error> failed(const char* op, const std::filesystem::path& path, int err) {
  return std::unexpected(Error(std::string(op) + " " + path.string() + ": " + std::strerror(err)));
}

}  // namespace

#ifdef _WIN32

// Windows has no permission bits beyond read-only; a new file is writable by its owner.
std::expected<void, Error> writeNewFile(const std::filesystem::path& path,
                                        std::initializer_list<std::string_view> pieces) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(_wfopen(path.c_str(), L"wbN"), &std::fclose);
  if (!f) return failed("open", path, errno);
  for (std::string_view piece : pieces)
    if (!piece.empty() && std::fwrite(piece.data(), 1, piece.size(), f.get()) != piece.size())
      return failed("write", path, errno);
  if (std::fclose(f.release()) != 0) return failed("close", path, errno);
  return {};
}

#else

// open(2) with the mode gives the bits at creation, without the fstat and chmod that
// stdio and std::filesystem would add to every message file.
std::expected<void, Error> writeNewFile(const std::filesystem::path& path,
                                        std::initializer_list<std::string_view> pieces) {
  auto fd = common::openFd(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!fd) return std::unexpected(fd.error());
  for (std::string_view piece : pieces) {
    while (!piece.empty()) {
      ssize_t n = ::write(fd->get(), piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failed("write", path, errno);
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // A network share may report a failed write only here.
  if (::close(fd->release()) != 0) return failed("close", path, errno);
  return {};
}

#endif

}  // namespace brokerdrain
