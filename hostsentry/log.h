// hostsentry's process log: lines with the local date and time on standard error. The one
// line per sent trap goes to standard output instead (see trap_session.h).
#pragma once

#include <fmt/printf.h>

#include <string_view>

#include "common/log_line.h"

namespace hostsentry {

common::LineLog& logger();

inline void logLine(std::string_view message) {
  logger().write(message);
}

// printf-style messages, as the log texts are written.
template <class... Args>
void logf(const char* format, const Args&... args) {
  logLine(fmt::sprintf(format, args...));
}

}  // namespace hostsentry
