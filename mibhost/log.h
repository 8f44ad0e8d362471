// mibhost's log: lines with the local date, time, source file and line, on standard error.
#pragma once

#include "common/log_line.h"
#include "common/logf.h"

namespace mibhost {

common::LineLog& logger();

// printf-style messages; the line names the caller's file and line.
template <class... Args>
void logf(common::FormatAt format, const Args&... args) {
  common::logf(logger(), format, args...);
}

inline const char* boolText(bool b) {
  return b ? "true" : "false";
}

}  // namespace mibhost
