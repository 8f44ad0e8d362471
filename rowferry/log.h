// rowferry's log: lines with the local date and time, on standard error until the log file
// is set up, then only in the rolling log file.
#pragma once

#include <string_view>

#include "common/log_line.h"
#include "common/logf.h"

namespace rowferry {

common::LineLog& logger();

inline void logLine(std::string_view message) {
  logger().write(message);
}

// printf-style messages, as the log texts are written.
template <class... Args>
void logf(common::FormatAt format, const Args&... args) {
  common::logf(logger(), format, args...);
}

inline const char* boolText(bool b) {
  return b ? "true" : "false";
}

}  // namespace rowferry
