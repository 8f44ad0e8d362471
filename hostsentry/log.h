// hostsentry's process log: lines with the local date and time on standard error. The one
// line per sent trap goes to standard output instead (see trap_session.h).
#pragma once

#include <string_view>

#include "common/log_line.h"
#include "common/logf.h"

namespace hostsentry {

common::LineLog& logger();

inline void logLine(std::string_view message) {
  logger().write(message);
}

template <class... Args>
void logf(common::FormatAt format, const Args&... args) {
  common::logf(logger(), format, args...);
}

}  // namespace hostsentry
