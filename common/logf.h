// printf-style log messages (the way the programs' log texts are written), keeping the
// caller's source location for logs whose lines name it.
#pragma once

#include <fmt/printf.h>

#include "common/log_line.h"
#include "common/program_log.h"

namespace common {

template <class... Args>
void logf(LineLog& log, FormatAt format, const Args&... args) {
  log.write(fmt::sprintf(format.text, args...), format.where);
}

// The same into the program's log.
template <class... Args>
void logf(FormatAt format, const Args&... args) {
  logf(programLog(), format, args...);
}

}  // namespace common
