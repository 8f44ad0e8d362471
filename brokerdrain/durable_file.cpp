/*
 * Writes a message file so that its bytes are on disk before the call returns, and flushes a
 * folder's entries. Windows goes through stdio and the Win32 handle; POSIX goes through a raw
 * descriptor. Every failure returns an Error that names the operation, the path and the system's
 * reason. A failed write leaves behind whatever was already written, because the file has been
 * created or truncated by then.
 */
#include "brokerdrain/durable_file.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "common/fd.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <memory>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace brokerdrain {

namespace fs = std::filesystem;

namespace {

// The caller passes errno straight after the failing call, before anything else can change it.
std::unexpected<common::Error> failed(const std::string& op, const fs::path& path, int err) {
  return std::unexpected(common::Error(op + " " + path.string() + ": " + std::strerror(err)));
}

}  // namespace

#ifdef _WIN32

std::expected<void, common::Error> writeFlushedFile(
    const fs::path& path, std::initializer_list<std::string_view> pieces) {
  // "w" truncates, "b" keeps bytes untranslated and "N" keeps the handle from child processes; the
  // unique_ptr closes the file on every early return.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(_wfopen(path.c_str(), L"wbN"), &std::fclose);
  if (!f) return failed("open", path, errno);
  for (std::string_view piece : pieces)
    if (!piece.empty() && std::fwrite(piece.data(), 1, piece.size(), f.get()) != piece.size())
      return failed("write", path, errno);
  // fflush moves stdio's buffer into the OS first. Without it, the last buffered bytes would miss
  // FlushFileBuffers.
  if (std::fflush(f.get()) != 0) return failed("write", path, errno);
  auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f.get())));
  if (!::FlushFileBuffers(handle)) {
    // GetLastError gives a Win32 code, not an errno value, so its text comes from system_category.
    const std::string why = std::system_category().message(static_cast<int>(::GetLastError()));
    return std::unexpected(common::Error("flush " + path.string() + ": " + why));
  }
  // Released first, so the unique_ptr cannot close the file again; fclose's own result is still
  // checked.
  if (std::fclose(f.release()) != 0) return failed("close", path, errno);
  return {};
}

std::expected<void, common::Error> flushFolder(const fs::path&) {
  return {};
}

#else

std::expected<void, common::Error> writeFlushedFile(
    const fs::path& path, std::initializer_list<std::string_view> pieces) {
  auto fd = common::openFd(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!fd) return std::unexpected(fd.error());
  for (std::string_view piece : pieces) {
    while (!piece.empty()) {
      const ssize_t n = ::write(fd->get(), piece.data(), piece.size());
      // Interrupted before writing anything: the same piece is tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failed("write", path, errno);
      // A short write keeps the rest: when 6 of 10 bytes go through, the next write starts at the
      // 7th.
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // The data and the size; the rest of the inode (times) is not worth a second write.
  if (::fdatasync(fd->get()) != 0) return failed("flush", path, errno);
  // Released before close, so the wrapper cannot close the descriptor a second time; close's
  // result is checked.
  if (::close(fd->release()) != 0) return failed("close", path, errno);
  return {};
}

std::expected<void, common::Error> flushFolder(const fs::path& dir) {
  // An empty folder means the current one, as for a file path with no folder part.
  auto fd = common::openFd(dir.empty() ? fs::path(".") : dir, O_RDONLY | O_DIRECTORY);
  if (!fd)
    return std::unexpected(
        common::Error("flush folder " + dir.string() + ": " + fd.error().message));
  if (::fsync(fd->get()) != 0) return failed("flush folder", dir, errno);
  return {};
}

#endif

}  // namespace brokerdrain
