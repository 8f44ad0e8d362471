// A size-limited log file that rotates itself.
//
// The active file is `path`. Before a write that would push it past the limit it is
// renamed to <stem>-<UTC yyyy-mm-ddThh-mm-ss.mmm><ext> in the same directory and a new
// empty file takes its place with the old file's permission bits, owner and group.
// A background worker then prunes old backups by count and age and gzips the rest.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "common/error.h"
#include "common/fd.h"

namespace common {

struct RollingFileOptions {
  std::filesystem::path path{};
  // Rotation limit in units of `unitBytes`; 0 means 100.
  int maxSize = 0;
  // Backups kept beside the active file; 0 keeps them all.
  int maxBackups = 0;
  // Backups older than this many days of 24 hours are deleted; 0 keeps them.
  int maxAgeDays = 0;
  bool compress = false;
  // Permission bits of a brand-new active file and of directories created for it.
  std::filesystem::perms fileMode = static_cast<std::filesystem::perms>(0644);
  std::filesystem::perms dirMode = static_cast<std::filesystem::perms>(0755);
  // One megabyte; tests shrink it to exercise rotation with small writes.
  std::uint64_t unitBytes = 1048576;
  // How often a write checks that the open file is still the one at `path`: a stat per line
  // would cost more than the line itself.
  std::chrono::milliseconds placeCheckEvery{1000};
  // Clock seam for rotation names and the age limit.
  std::function<std::chrono::system_clock::time_point()> now{};
  // Renaming seam (std::filesystem::rename when empty), for tests of a rename that fails.
  std::function<void(const std::filesystem::path& from, const std::filesystem::path& to,
                     std::error_code& ec)>
      rename{};
};

// The name a backup of `active` gets when rotated at `t`:
// data-transfer.log -> data-transfer-2026-02-05T07-37-22.123.log
std::filesystem::path backupName(const std::filesystem::path& active,
                                 std::chrono::system_clock::time_point t);

// The rotation time encoded in a backup's file name (with or without ".gz"), if it is one.
std::optional<std::chrono::system_clock::time_point> backupTime(const std::filesystem::path& active,
                                                                const std::string& fileName);

class RollingFile {
 public:
  explicit RollingFile(RollingFileOptions options);
  ~RollingFile();

  RollingFile(const RollingFile&) = delete;
  RollingFile& operator=(const RollingFile&) = delete;

  // Appends `data` whole, rotating first when needed. A write longer than the limit is
  // refused and nothing is written. A file (or folder) removed or replaced under us is
  // noticed within a second and made again, so that lines never go on into a deleted file.
  std::expected<void, Error> write(std::string_view data);

  // Blocks until the background clean-up has nothing left to do (for tests and shutdown).
  void waitForCleanup();

  // A rotation that could not rename the active file (on Windows, a viewer holding it open
  // without delete sharing) is put off: lines go on into the active file past the limit and
  // the rename is tried again at most once a second. Each such episode gives one notice,
  // taken here (once) by whoever tells the operator.
  std::optional<std::string> takeNotice();

 private:
  std::expected<void, Error> openExistingOrNew(std::uint64_t writeLen);
  std::expected<void, Error> openNew();
  std::expected<void, Error> rotate();
  void closeFile();
  void requestCleanup();
  void cleanupLoop();
  void cleanupOnce();

  RollingFileOptions opt_;
  std::uint64_t limit_;

  // Whether the open file is still the one at `path` (checked at most every placeCheckEvery).
  bool stillInPlace();

  std::mutex mu_;  // guards the active file
  Fd fd_;
  std::uint64_t size_ = 0;
  std::chrono::steady_clock::time_point placeChecked_{};
  bool rotationDeferred_ = false;
  std::chrono::steady_clock::time_point rotationTried_{};
  std::optional<std::string> notice_;

  std::mutex millMu_;  // guards the clean-up worker's state
  std::condition_variable millCv_;
  bool millPending_ = false;
  bool millBusy_ = false;
  bool stopping_ = false;
  std::thread mill_;
};

}  // namespace common
