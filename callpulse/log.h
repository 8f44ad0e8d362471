// callpulse's log: every line names its source file and line, and goes to standard output
// and then to the rolling log file.
#pragma once

#include <source_location>
#include <string_view>

#include "common/log_line.h"
#include "common/logf.h"

namespace callpulse {

inline constexpr const char* kLogFile = "/var/log/tesselware/softswitch/callpulse/callpulse.log";

common::LineLog& logger();

// Sends lines to standard output and to the rolling file at kLogFile (100 MB per file,
// 3 compressed backups kept for at most 28 days). Until it runs, lines go to standard
// output only.
void initLogger();

inline void logLine(std::string_view message,
                    std::source_location where = std::source_location::current()) {
  logger().write(message, where);
}

// printf-style messages; the line names the caller.
template <class... Args>
void logf(common::FormatAt format, const Args&... args) {
  common::logf(logger(), format, args...);
}

}  // namespace callpulse
