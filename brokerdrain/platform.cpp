#include "brokerdrain/platform.h"

#include <cerrno>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <cstdio>
#include <memory>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "brokerdrain/directories.h"

namespace brokerdrain {

std::tm localTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm out{};
#ifdef _WIN32
  localtime_s(&out, &secs);
#else
  localtime_r(&secs, &out);
#endif
  return out;
}

namespace {

std::unexpected<Error> failed(const char* op, const std::filesystem::path& path, int err) {
  return std::unexpected(Error(std::string(op) + " " + path.string() + ": " + std::strerror(err)));
}

}  // namespace

#ifdef _WIN32

// Windows has no permission bits beyond read-only; a new file is writable by its owner.
std::expected<void, Error> writeNewFile(const std::filesystem::path& path, std::string_view text) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(_wfopen(path.c_str(), L"wb"), &std::fclose);
  if (!f) return failed("open", path, errno);
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), f.get()) != text.size())
    return failed("write", path, errno);
  if (std::fclose(f.release()) != 0) return failed("close", path, errno);
  return {};
}

OutputDirectory::~OutputDirectory() = default;

std::expected<void, Error> OutputDirectory::ensure(const std::filesystem::path& dir) {
  return makeDirectories(dir);
}

std::expected<void, Error> OutputDirectory::writeComplete(const std::filesystem::path& path,
                                                          std::string_view text) {
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  std::error_code ignored;
  if (auto written = writeNewFile(temporary, text); !written) {
    std::filesystem::remove(temporary, ignored);
    return written;
  }
  std::error_code ec;
  std::filesystem::rename(temporary, path, ec);
  if (ec) {
    std::filesystem::remove(temporary, ignored);
    return std::unexpected(Error("rename " + temporary.string() + ": " + ec.message()));
  }
  return {};
}

#else

// open(2) with the mode gives the bits at creation, without the fstat and chmod that
// stdio and std::filesystem would add to every message file.
std::expected<void, Error> writeNewFile(const std::filesystem::path& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return failed("open", path, errno);
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return failed("write", path, err);
    }
    off += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return failed("close", path, errno);
  return {};
}

OutputDirectory::~OutputDirectory() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, Error> OutputDirectory::ensure(const std::filesystem::path& dir) {
  if (dir != given_) {
    given_ = dir;
    dir_ = dir.lexically_normal();
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (auto made = makeDirectories(dir); !made) return made;
    if (::stat(dir.c_str(), &st) != 0) return failed("stat", dir, errno);
  }
  // While we hold the old directory open its inode number cannot go to a new one, so the
  // same device and inode mean the very same directory.
  if (fd_ >= 0 && st.st_dev == dev_ && st.st_ino == ino_) return {};
  int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failed("open", dir_, errno);
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return failed("stat", dir_, err);
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  return {};
}

std::expected<void, Error> OutputDirectory::writeComplete(const std::filesystem::path& path,
                                                          std::string_view text) {
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  // By name within the held directory when the file lies right in it; else by full path.
  const bool inside = fd_ >= 0 && path.parent_path() == dir_;
  const int base = inside ? fd_ : AT_FDCWD;
  const std::string name = inside ? path.filename().string() : path.string();
  const std::string temporaryName = name + ".tmp";
  auto fail = [&](const char* op, int err) {
    ::unlinkat(base, temporaryName.c_str(), 0);
    return failed(op, temporary, err);
  };

  int fd = ::openat(base, temporaryName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return failed("open", temporary, errno);
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail("write", err);
    }
    off += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return fail("close", errno);
  if (::renameat(base, temporaryName.c_str(), base, name.c_str()) != 0)
    return fail("rename", errno);
  return {};
}

#endif

}  // namespace brokerdrain
