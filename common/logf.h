// printf-style log messages (the way the programs' log texts are written), keeping the
// caller's source location for logs whose lines name it.
#pragma once

#include <fmt/printf.h>

#include "common/log_line.h"

namespace common {

template <class... Args>
void logf(LineLog& log, FormatAt format, const Args&... args) {
  log.write(fmt::sprintf(format.text, args...), format.where);
}

}  // namespace common
