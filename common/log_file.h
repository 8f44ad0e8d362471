// A program's rolling log file as the destination of its line log.
#pragma once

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
};

// The rolling log file behind a LineLog. A line the file cannot take is lost, and that it is
// being lost is told (log_health.h) until the file takes lines again.
class LogFile {
 public:
  explicit LogFile(RollingFileOptions file) : path_(file.path.string()), file_(std::move(file)) {}

  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  void add(std::string_view line);

 private:
  std::mutex mu_;
  std::string path_;
  bool troubled_ = false;
  RollingFile file_;
};

// Opens the rolling log file and sends every line of `log` to it (and to `options.alongside`)
// from now on. The file lives until the process ends, so lines may be written up to the very
// end. The directory is made by the file itself when missing; callers that must report a
// failed mkdir with a line of their own call makeDirectories first.
LogFile& attachLogFile(LineLog& log, RollingFileOptions file, LogFileOptions options = {});

}  // namespace common
