// A program's rolling log file as the destination of its line log.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log_line.h"
#include "common/rolling_file.h"

namespace common {

struct LogFileOptions {
  // Sinks that keep getting every line beside the file (callpulse's standard output).
  std::vector<LineSink> alongside;
  // Lines may be gathered and written together (see LogFile::setGathering); off at first.
  bool gather = false;
};

// The rolling log file behind a LineLog. A line the file cannot take is lost, as the log has
// nowhere else to report it.
//
// Gathering: where every unit of work costs several lines, a write per line can cost more
// than the work. While gathering is on, whole lines are held and written together once
// 64 KiB have gathered, once the oldest held line is 200 ms old, or on flush(); a line of
// 64 KiB or more is written at once, on its own, after what was held.
class LogFile {
 public:
  explicit LogFile(RollingFileOptions file) : file_(std::move(file)) {}

  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  void add(std::string_view line);
  // Writes what has gathered.
  void flush();
  // Turning gathering off writes what has gathered.
  void setGathering(bool on);

 private:
  void writeLocked();

  std::mutex mu_;
  RollingFile file_;
  std::string gathered_;
  std::chrono::steady_clock::time_point oldest_;
  bool gathering_ = false;
};

// Opens the rolling log file and sends every line of `log` to it (and to `options.alongside`)
// from now on. The file lives until the process ends, so lines may be written up to the very
// end. The directory is made by the file itself when missing; callers that must report a
// failed mkdir with a line of their own call makeDirectories first.
LogFile& attachLogFile(LineLog& log, RollingFileOptions file, LogFileOptions options = {});

}  // namespace common
