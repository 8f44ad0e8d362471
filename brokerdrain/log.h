// brokerdrain's log: lines with the local date and time, on standard error until the log
// file is set up, then only in the rolling log file. Shared by every thread; each line is
// written to the file as it is made, so a hard kill loses only what the system had not yet
// stored.
#pragma once

#include <string_view>

#include "common/log_line.h"

namespace brokerdrain {

common::LineLog& logger();

inline void logLine(std::string_view message) {
  logger().write(message);
}

}  // namespace brokerdrain
