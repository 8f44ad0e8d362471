// brokerdrain's log: lines with the local date and time, on standard error until the log
// file is set up, then only in the rolling log file. Shared by every task.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "common/log_line.h"
#include "common/rolling_file.h"

namespace brokerdrain {

common::LineLog& logger();

inline void logLine(std::string_view message) {
  logger().write(message);
}

// Lines bound for the rolling log file. Every message costs four lines, and a write per
// line would cost more than the message file itself, so while the main thread is busy
// whole lines are gathered and written together: once the main thread runs out of work,
// once 64 KiB have gathered, or once the oldest gathered line is 200 ms old.
class GatheredLog {
 public:
  explicit GatheredLog(common::RollingFile& file) : file_(file) {}

  void add(std::string_view line);
  // Writes what has gathered; a failed write loses those lines, as a single line would be.
  void flush();
  // Off (the start): every line is written at once.
  void setGathering(bool on);

 private:
  void writeLocked();

  std::mutex mu_;
  common::RollingFile& file_;
  std::string gathered_;
  std::chrono::steady_clock::time_point oldest_;
  bool gathering_ = false;
};

// The gathered log of the running process, if it has one; the calls below do nothing
// without one.
void setProcessLog(GatheredLog* log);
void flushLog();
void setLogGathering(bool on);

}  // namespace brokerdrain
