// The few operating-system calls that differ between Windows and POSIX, kept in one place.
#pragma once

#include <chrono>
#include <ctime>
#include <expected>
#include <filesystem>
#include <string_view>

#include "brokerdrain/error.h"

namespace brokerdrain {

// The broken-down local time of `t` (thread-safe, unlike std::localtime).
std::tm localTime(std::chrono::system_clock::time_point t);

// Creates `path` (or truncates it) with permissions 0644 where the file system has them,
// less the process's umask, and writes `text` into it whole.
// Errors read "<open|write|close> <path>: <reason>".
std::expected<void, Error> writeNewFile(const std::filesystem::path& path, std::string_view text);

// The output directory, held open where the system allows it, so that each message file is
// created and renamed by its name alone: the kernel then walks the directory's path once
// per message (to see that it still stands) rather than three times.
class OutputDirectory {
 public:
  OutputDirectory() = default;
  ~OutputDirectory();
  OutputDirectory(const OutputDirectory&) = delete;
  OutputDirectory& operator=(const OutputDirectory&) = delete;

  // Creates `dir` and its missing parents (0755) unless it stands, and holds it. A
  // directory removed or replaced since the last call is made and held afresh.
  // Errors read "mkdir <path>: <reason>" or "open <path>: <reason>".
  std::expected<void, Error> ensure(const std::filesystem::path& dir);

  // Writes `text` whole into `path` + ".tmp" (0644 where the file system has modes, less the
  // umask) and renames it to `path` once complete; on failure the temporary is removed.
  // Errors read "<open|write|close|rename> <path>.tmp: <reason>".
  std::expected<void, Error> writeComplete(const std::filesystem::path& path,
                                           std::string_view text);

 private:
  std::filesystem::path given_;  // as last passed to ensure()
  std::filesystem::path dir_;    // the same, lexically normal: where `fd_` points
#ifndef _WIN32
  int fd_ = -1;
  unsigned long long dev_ = 0, ino_ = 0;
#endif
};

}  // namespace brokerdrain
