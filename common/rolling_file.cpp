/*
 * Keeps one size-limited log file open and appends to it under a mutex. When a write would pass
 * the limit, the file is renamed to a timestamped backup and a fresh file takes its place. write
 * checks the limit and reopens the file if it was removed or replaced. Rotation goes through
 * rotate and openNew, and openNew carries the old file's mode and owner onto the new one. A failed
 * rename is tagged so that rotate can fall back to appending and try again later. Each open and
 * each rotation wakes an optional worker thread, which prunes backups by count and age and gzips
 * the rest; it shares only its flags, under millMu_, with writers.
 */
#include "rolling_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <utility>
#include <vector>

#include "common/directories.h"
#include "common/fd.h"
#include "common/time.h"

// The only platform-specific part: owners on POSIX systems, and read/write on descriptors.
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace common {
namespace {

// The pattern a backup's time stamp must match. backupTime checks its 23 characters one by one:
// letters from "ymdhsm" stand for digits, and every other character must appear as it is.
constexpr std::string_view kTimeFormat = "yyyy-mm-ddThh-mm-ss.mmm";

// The kind of the error of a rotation whose rename failed, which rotate() puts off.
enum class RotationError { RenameFailed = 1 };
// The tag that lets rotate tell a failed rename from any other openNew failure, tested with
// r.error().is(kRenameFailed).
constexpr RotationError kRenameFailed = RotationError::RenameFailed;

std::string errnoText(int err) {
  return std::strerror(err);
}

struct Owner {
  bool known = false;
#ifndef _WIN32
  uid_t uid = 0;
  gid_t gid = 0;
#endif
};

// Reads the owner and group of p. known stays false when stat fails, and always on Windows, so
// applyModeAndOwner then leaves the owner alone.
Owner ownerOf(const fs::path& p) {
  Owner o;
#ifndef _WIN32
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    o.known = true;
    o.uid = st.st_uid;
    o.gid = st.st_gid;
  }
#else
  (void)p;
#endif
  return o;
}

// Applies the exact permission bits (the umask must not narrow them) and the owner.
void applyModeAndOwner(int fd, const fs::path& p, fs::perms mode, const Owner& owner) {
#ifndef _WIN32
  (void)p;
  // Best effort, as the old file's owner may be one we cannot give files to.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
  }
  // Only an owner that was actually read is given to the file, and a failure of either call is
  // ignored.
  if (owner.known && ::fchown(fd, owner.uid, owner.gid) != 0) {
  }
#else
  (void)fd;
  (void)owner;
  std::error_code ec;
  fs::permissions(p, mode, ec);
#endif
}

// Writes all of data, looping over partial writes and retrying after EINTR. Returns false on any
// other error and leaves errno for the caller's message.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    auto n = ::write(fd, data.data(), static_cast<unsigned>(data.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// gzips src to dst with src's permission bits and owner, then removes src.
void compressFile(const fs::path& src, const fs::path& dst) {
  // If src cannot be opened, nothing happens and src stays a plain backup, so a later clean-up
  // pass meets it again.
  auto in = openFd(src, O_RDONLY);
  if (!in) return;
  std::error_code ec;
  auto mode = fs::status(src, ec).permissions();
  Owner owner = ownerOf(src);
  // Mode and owner are read from src before dst is made, so a 0600 backup gives a 0600 .gz.
  auto out = openFd(dst, O_WRONLY | O_CREAT | O_TRUNC, static_cast<int>(mode));
  if (!out) return;
  applyModeAndOwner(out->get(), dst, mode, owner);
  // gzclose closes the descriptor, which zlib then owns.
  gzFile gz = gzdopen(out->get(), "wb");
  // Once zlib holds the descriptor, the Fd wrapper gives it up so that it is not closed twice.
  if (gz != nullptr) out->release();
  bool ok = gz != nullptr;
  char buf[65536];
  while (ok) {
    auto n = ::read(in->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    // A read of 0 is end of file. A negative read other than EINTR fails the copy.
    if (n <= 0) break;
    if (gzwrite(gz, buf, static_cast<unsigned>(n)) != static_cast<int>(n)) ok = false;
  }
  if (gz != nullptr && gzclose(gz) != Z_OK) ok = false;
  // Only a complete copy replaces src. On any failure the partial dst is removed and src is kept.
  if (ok) {
    fs::remove(src, ec);
  } else {
    fs::remove(dst, ec);
  }
}

}  // namespace

// Splits the time into seconds and milliseconds. For example, 1770277042123 ms gives secs
// 1770277042 and millis 123, which is written as 2026-02-05T07-37-22.123.
fs::path backupName(const fs::path& active, Clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int millis = static_cast<int>(ms % 1000);
  // Division truncates toward zero, so a time before the epoch needs this step. For -1 ms the
  // division gives secs 0 and millis -1, which become secs -1 and millis 999, written as
  // 1969-12-31T23-59-59.999.
  if (millis < 0) {
    millis += 1000;
    secs -= 1;
  }
  std::tm tm = utcTime(secs);
  char stamp[80];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  // Joined as paths, not as narrow texts, which Windows would read back in the ANSI code page.
  fs::path name = active.stem();
  name += "-";
  name += stamp;
  name += active.extension();
  return active.parent_path() / name;
}

// Strips an optional ".gz", then the "<stem>-" prefix and the extension.
// "data-transfer-2026-02-05T07-37-22.123.log.gz" leaves "2026-02-05T07-37-22.123". The active
// file's own name lacks the "-" after its stem, so it is never taken for a backup.
std::optional<Clock::time_point> backupTime(const fs::path& active, const std::string& fileName) {
  std::string prefix = active.stem().string() + "-";
  std::string ext = active.extension().string();
  std::string_view name = fileName;
  if (name.ends_with(".gz")) name.remove_suffix(3);
  if (!name.starts_with(prefix) || !name.ends_with(ext)) return std::nullopt;
  name.remove_prefix(prefix.size());
  name.remove_suffix(ext.size());
  // A stamp without milliseconds, such as "...22.log", is 4 characters short and is rejected here.
  if (name.size() != kTimeFormat.size()) return std::nullopt;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char want = kTimeFormat[i];
    bool digit = name[i] >= '0' && name[i] <= '9';
    if (std::string_view("ymdhsm").find(want) != std::string_view::npos ? !digit : name[i] != want)
      return std::nullopt;
  }
  auto num = [&](std::size_t pos, std::size_t len) {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (name[i] - '0');
    return v;
  };
  using namespace std::chrono;
  year_month_day ymd{year{num(0, 4)}, month{static_cast<unsigned>(num(5, 2))},
                     day{static_cast<unsigned>(num(8, 2))}};
  // Checks ranges beyond digits: the date must exist (month 13 fails ymd.ok), hours go up to 23,
  // minutes up to 59 and seconds up to 60.
  if (!ymd.ok() || num(11, 2) > 23 || num(14, 2) > 59 || num(17, 2) > 60) return std::nullopt;
  // Rebuilds the time point from the fields, milliseconds included, so a name made by backupName
  // reads back as the same time.
  return sys_days{ymd} + hours{num(11, 2)} + minutes{num(14, 2)} + seconds{num(17, 2)} +
         milliseconds{num(20, 3)};
}

RollingFile::RollingFile(RollingFileOptions options) : opt_(std::move(options)) {
  // Empty seams fall back to the system clock and to std::filesystem::rename.
  if (!opt_.now) opt_.now = [] { return Clock::now(); };
  if (!opt_.rename)
    opt_.rename = [](const fs::path& from, const fs::path& to, std::error_code& ec) {
      fs::rename(from, to, ec);
    };
  // The limit in bytes. maxSize 0 with the default unit gives 100 * 1048576 = 104857600, and a
  // maxSize of 1 with a 10-byte unit gives 10.
  limit_ = static_cast<std::uint64_t>(opt_.maxSize > 0 ? opt_.maxSize : 100) * opt_.unitBytes;
  // The worker runs only when some clean-up is configured. Without it, requestCleanup and
  // waitForCleanup return at once.
  if (opt_.maxBackups > 0 || opt_.maxAgeDays > 0 || opt_.compress)
    mill_ = std::thread([this] { cleanupLoop(); });
}

RollingFile::~RollingFile() {
  // stopping_ is set under millMu_ so the worker cannot miss the wake-up. A request still pending
  // is served once more before the worker returns.
  if (mill_.joinable()) {
    {
      std::lock_guard lock(millMu_);
      stopping_ = true;
    }
    millCv_.notify_all();
    mill_.join();
  }
  closeFile();
}

std::expected<void, Error> RollingFile::write(std::string_view data) {
  std::lock_guard lock(mu_);
  // A write equal to the limit is allowed. One byte more is refused before anything is opened or
  // written.
  if (data.size() > limit_)
    return std::unexpected(Error("write length " + std::to_string(data.size()) +
                                 " exceeds maximum file size " + std::to_string(limit_)));
  // A file deleted or moved away is closed here, so the branch below opens it again or makes it
  // anew at path.
  if (fd_ && !stillInPlace()) closeFile();
  if (!fd_) {
    // On the first write after an open or reopen, the existing file's size decides whether to
    // rotate.
    if (auto r = openExistingOrNew(data.size()); !r) return r;
  } else if (size_ + data.size() > limit_ &&
             (!rotationDeferred_ ||
              std::chrono::steady_clock::now() - rotationTried_ >= std::chrono::seconds(1))) {
    // While rotation is deferred, the rename is retried at most once a second. Between tries the
    // data goes into the oversized file.
    if (auto r = rotate(); !r) return r;
  }
  if (!writeAll(fd_.get(), data))
    return std::unexpected(Error("write " + opt_.path.string() + ": " + errnoText(errno)));
  // size_ counts the file's size at opening plus every byte written since.
  size_ += data.size();
  return {};
}

bool RollingFile::stillInPlace() {
#ifdef _WIN32
  return true;  // an open file cannot be deleted there unless it is shared for deletion
#else
  const auto now = std::chrono::steady_clock::now();
  // The check runs at most once per placeCheckEvery, since a stat on every line would cost more
  // than the line.
  if (now - placeChecked_ < opt_.placeCheckEvery) return true;
  placeChecked_ = now;
  struct stat atPath {
  }, open{};
  // A failed stat of the path (a removed file or folder) counts as not in place. Identity is
  // device plus inode, so a file renamed away and replaced by another is caught too.
  if (::fstat(fd_.get(), &open) != 0) return false;
  if (::stat(opt_.path.c_str(), &atPath) != 0) return false;
  return atPath.st_dev == open.st_dev && atPath.st_ino == open.st_ino;
#endif
}

// Clean-up is requested on every open, so old backups are pruned even before the first rotation.
std::expected<void, Error> RollingFile::openExistingOrNew(std::uint64_t writeLen) {
  requestCleanup();
  std::error_code ec;
  auto st = fs::status(opt_.path, ec);
  if (!fs::exists(st)) return openNew();
  auto existing = fs::file_size(opt_.path, ec);
  if (ec) return std::unexpected(Error("error getting log file info: " + ec.message()));
  // Uses >= where write uses >. An existing 4-byte file plus a 6-byte first write reaches the
  // 10-byte limit and rotates. Even an empty file is rotated when the first write alone fills the
  // limit.
  if (existing + writeLen >= limit_) return rotate();
  auto fd = openFd(opt_.path, O_WRONLY | O_APPEND);
  if (!fd) return openNew();  // the existing file is unusable; start afresh
  fd_ = std::move(*fd);
  size_ = existing;
  return {};
}

std::expected<void, Error> RollingFile::openNew() {
  // Directories are made with dirMode, including when a removed folder must be made again.
  if (auto dir = opt_.path.parent_path(); !dir.empty())
    if (auto made = makeDirectories(dir, opt_.dirMode); !made)
      return std::unexpected(made.error().wrap("can't make directories for new logfile"));
  fs::perms mode = opt_.fileMode;
  Owner owner;
  std::error_code ec;
  auto st = fs::status(opt_.path, ec);
  // An existing file is renamed to its backup first, and its permission bits and owner pass to the
  // new file.
  if (fs::exists(st)) {
    mode = st.permissions() & fs::perms::mask;
    owner = ownerOf(opt_.path);
    opt_.rename(opt_.path, backupName(opt_.path, opt_.now()), ec);
    // Tagged so that rotate can keep writing into the old file instead of failing.
    if (ec) return std::unexpected(Error(kRenameFailed, "can't rename log file: " + ec.message()));
  }
  // O_TRUNC gives an empty file even if one was created at path after the rename.
  auto fd = openFd(opt_.path, O_WRONLY | O_CREAT | O_TRUNC, static_cast<int>(mode));
  if (!fd) return std::unexpected(fd.error().wrap("can't open new logfile"));
  applyModeAndOwner(fd->get(), opt_.path, mode, owner);
  fd_ = std::move(*fd);
  size_ = 0;
  return {};
}

std::expected<void, Error> RollingFile::rotate() {
  // The descriptor is dropped before openNew renames the file.
  closeFile();
  auto r = openNew();
  if (!r && r.error().is(kRenameFailed)) {
    // The backup cannot be made now: losing every later line would be worse than a file
    // past its limit, so write on and try again later.
    rotationTried_ = std::chrono::steady_clock::now();
    auto fd = openFd(opt_.path, O_WRONLY | O_APPEND);
    if (!fd) return std::unexpected(fd.error().wrap(r.error().message));
    fd_ = std::move(*fd);
    std::error_code ec;
    // size_ is taken from the file, which may already be past the limit, so later writes keep
    // asking for a rotation each time a second has passed.
    size_ = fs::file_size(opt_.path, ec);
    // Only the first failure of an episode leaves a notice. Retries that fail again stay quiet.
    if (!rotationDeferred_)
      notice_ = "log rotation of " + opt_.path.string() + " deferred (" + r.error().message +
                "); writing on past its size limit until it can be renamed";
    rotationDeferred_ = true;
    return {};
  }
  // Any other outcome ends the episode. A failure other than the rename goes back to the writer,
  // and clean-up is still requested.
  rotationDeferred_ = false;
  requestCleanup();
  return r;
}

std::optional<std::string> RollingFile::takeNotice() {
  std::lock_guard lock(mu_);
  // Returns the notice and clears it, so each notice is handed out once.
  return std::exchange(notice_, std::nullopt);
}

void RollingFile::closeFile() {
  fd_.reset();
}

void RollingFile::requestCleanup() {
  if (!mill_.joinable()) return;
  {
    std::lock_guard lock(millMu_);
    // Set under millMu_ and signalled after the lock is released. Several requests made while a
    // pass runs merge into one more pass.
    millPending_ = true;
  }
  millCv_.notify_all();
}

void RollingFile::waitForCleanup() {
  if (!mill_.joinable()) return;
  std::unique_lock lock(millMu_);
  // Woken by the worker's notify_all after each pass. Returns once no request is queued and none
  // is running.
  millCv_.wait(lock, [this] { return !millPending_ && !millBusy_; });
}

void RollingFile::cleanupLoop() {
  std::unique_lock lock(millMu_);
  for (;;) {
    millCv_.wait(lock, [this] { return millPending_ || stopping_; });
    // Reached only when stopping_ is set with no request pending, since a pending request is
    // served first.
    if (!millPending_) return;
    // Cleared before the pass, so a request that arrives during it starts another pass.
    millPending_ = false;
    millBusy_ = true;
    // millMu_ is released during the pass, so writers can request clean-up without waiting on the
    // disk work.
    lock.unlock();
    cleanupOnce();
    lock.lock();
    millBusy_ = false;
    millCv_.notify_all();
  }
}

void RollingFile::cleanupOnce() {
  struct Backup {
    fs::path path;
    Clock::time_point time;
  };
  std::vector<Backup> backups;
  std::error_code ec;
  // Backups sit beside the active file. A path with no directory part means the current directory.
  fs::path dir = opt_.path.parent_path().empty() ? fs::path(".") : opt_.path.parent_path();
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    // Only regular files whose names parse as backups of path are kept. The active file and
    // unrelated files are skipped.
    if (!it->is_regular_file(ec)) continue;
    if (auto t = backupTime(opt_.path, it->path().filename().string()))
      backups.push_back({it->path(), *t});
  }
  // Sorts newest first, so the count limit keeps the most recent rotations.
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.time > b.time; });

  std::vector<Backup> keep;
  std::vector<fs::path> remove;
  if (opt_.maxBackups > 0) {
    // A backup and its compressed form count as one.
    std::set<std::string> seen;
    for (auto& b : backups) {
      std::string base = b.path.filename().string();
      // Counts by name without ".gz". With a limit of 2, "...03.log" and "...03.log.gz" count as
      // one, "...02.log.gz" is the second, and "...01.log" is removed.
      if (base.ends_with(".gz")) base.resize(base.size() - 3);
      seen.insert(base);
      if (seen.size() > static_cast<std::size_t>(opt_.maxBackups))
        remove.push_back(b.path);
      else
        keep.push_back(b);
    }
  } else {
    keep = backups;
  }
  if (opt_.maxAgeDays > 0) {
    // Only backups strictly older than the cutoff are removed. With now at ...22.123 and 2 days, a
    // backup two days earlier at ...22.122 goes and one at .124 stays.
    auto cutoff = opt_.now() - std::chrono::hours(24) * opt_.maxAgeDays;
    std::vector<Backup> young;
    for (auto& b : keep) {
      if (b.time < cutoff)
        remove.push_back(b.path);
      else
        young.push_back(b);
    }
    keep = std::move(young);
  }
  for (auto& p : remove) fs::remove(p, ec);
  if (opt_.compress) {
    for (auto& b : keep) {
      // Compressed backups are left as they are. Each plain one that survives pruning is gzipped
      // beside itself and then removed if the copy succeeds.
      if (b.path.extension() == ".gz") continue;
      fs::path compressed = b.path;
      compressed += ".gz";
      compressFile(b.path, compressed);
    }
  }
}

}  // namespace common
