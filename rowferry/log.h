// rowferry's log: lines with the local date and time, on standard error until the log file
// is set up, then only in the rolling log file.
#pragma once

#include <fmt/printf.h>

#include <string_view>

#include "common/log_line.h"

namespace rowferry {

common::LineLog& logger();

inline void logLine(std::string_view message) { logger().write(message); }

// printf-style messages, as the log texts are written.
template <class... Args>
void logf(const char* format, const Args&... args) {
  logLine(fmt::sprintf(format, args...));
}

inline const char* boolText(bool b) { return b ? "true" : "false"; }

}  // namespace rowferry
