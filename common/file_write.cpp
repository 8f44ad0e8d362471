#include "common/file_write.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#include <windows.h>

#include <memory>
#include <thread>
#else
#include <sys/uio.h>
#include <unistd.h>

#include <array>

#include "common/fd.h"
#endif

namespace common {

namespace fs = std::filesystem;

namespace {

using NativeChar = fs::path::value_type;

// The path is made a std::filesystem::path only here, once the errno is taken.
std::unexpected<Error> failed(const char* op, const NativeChar* path, int err) {
  return std::unexpected(
      Error(std::string(op) + " " + fs::path(path).string() + ": " + std::strerror(err)));
}

std::unexpected<Error> renameFailed(const NativeChar* from, const NativeChar* to,
                                    const std::error_code& ec) {
  return std::unexpected(Error("rename " + fs::path(from).string() + " to " +
                               fs::path(to).string() + ": " + ec.message()));
}

}  // namespace

std::expected<void, Error> writeNewFile(const fs::path& path,
                                        std::initializer_list<std::string_view> pieces,
                                        Flush flush) {
  return writeNewFile(path.c_str(), pieces, flush);
}

std::expected<void, Error> renameFile(const fs::path& from, const fs::path& to,
                                      std::chrono::milliseconds retryTime) {
  return renameFile(from.c_str(), to.c_str(), retryTime);
}

#ifdef _WIN32

// Windows has no permission bits beyond read-only; a new file is writable by its owner.
std::expected<void, Error> writeNewFile(const NativeChar* path,
                                        std::initializer_list<std::string_view> pieces,
                                        Flush flush) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(_wfopen(path, L"wbN"), &std::fclose);
  if (!f) return failed("open", path, errno);
  for (std::string_view piece : pieces)
    if (!piece.empty() && std::fwrite(piece.data(), 1, piece.size(), f.get()) != piece.size())
      return failed("write", path, errno);
  if (flush == Flush::ToDisk) {
    if (std::fflush(f.get()) != 0) return failed("write", path, errno);
    auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f.get())));
    if (!::FlushFileBuffers(handle)) {
      const std::string why = std::system_category().message(static_cast<int>(::GetLastError()));
      return std::unexpected(Error("flush " + fs::path(path).string() + ": " + why));
    }
  }
  if (std::fclose(f.release()) != 0) return failed("close", path, errno);
  return {};
}

std::expected<void, Error> flushFolder(const fs::path&) {
  return {};
}

std::expected<void, Error> renameFile(const NativeChar* from, const NativeChar* to,
                                      std::chrono::milliseconds retryTime) {
  const auto giveUp = std::chrono::steady_clock::now() + retryTime;
  for (;;) {
    if (::MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING)) return {};
    DWORD err = ::GetLastError();
    bool held =
        err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION || err == ERROR_ACCESS_DENIED;
    if (!held || std::chrono::steady_clock::now() >= giveUp)
      return renameFailed(from, to, std::error_code(static_cast<int>(err), std::system_category()));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

#else

// open(2) with the mode gives the bits at creation, without the fstat and chmod that
// stdio and std::filesystem would add to every message file.
std::expected<void, Error> writeNewFile(const NativeChar* path,
                                        std::initializer_list<std::string_view> pieces,
                                        Flush flush) {
  auto fd = openFd(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!fd) return std::unexpected(fd.error());
  // The pieces go out together, in one system call as a rule (a few at a time when there
  // are many); a short write goes on where it stopped.
  std::array<iovec, 8> vec;
  const std::string_view* piece = pieces.begin();
  while (piece != pieces.end()) {
    std::size_t count = 0;
    for (; piece != pieces.end() && count < vec.size(); ++piece)
      if (!piece->empty()) vec[count++] = iovec{const_cast<char*>(piece->data()), piece->size()};
    iovec* next = vec.data();
    while (count > 0) {
      ssize_t n = ::writev(fd->get(), next, static_cast<int>(count));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failed("write", path, errno);
      auto done = static_cast<std::size_t>(n);
      for (; count > 0 && done >= next->iov_len; ++next, --count) done -= next->iov_len;
      if (count > 0) {
        next->iov_base = static_cast<char*>(next->iov_base) + done;
        next->iov_len -= done;
      }
    }
  }
  // The data and the size; the rest of the inode (times) is not worth a second write.
  if (flush == Flush::ToDisk && ::fdatasync(fd->get()) != 0) return failed("flush", path, errno);
  // A network share may report a failed write only here.
  if (::close(fd->release()) != 0) return failed("close", path, errno);
  return {};
}

std::expected<void, Error> flushFolder(const fs::path& dir) {
  auto fd = openFd(dir.empty() ? fs::path(".") : dir, O_RDONLY | O_DIRECTORY);
  if (!fd)
    return std::unexpected(Error("flush folder " + dir.string() + ": " + fd.error().message));
  if (::fsync(fd->get()) != 0) return failed("flush folder", dir.c_str(), errno);
  return {};
}

std::expected<void, Error> renameFile(const NativeChar* from, const NativeChar* to,
                                      std::chrono::milliseconds) {
  if (::rename(from, to) != 0)
    return renameFailed(from, to, std::error_code(errno, std::generic_category()));
  return {};
}

#endif

}  // namespace common
