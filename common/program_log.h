// The process's one line log. A program's main says once, before its threads start, whether
// lines name their source file and line and where they go (standard error until then); a
// rolling log file is added with attachLogFile (log_file.h), printf-style lines come from
// logf (logf.h).
#pragma once

#include <initializer_list>
#include <source_location>
#include <string_view>
#include <vector>

#include "common/log_line.h"

namespace common {

struct ProgramLogSetup {
  bool namesSource = false;
  std::vector<LineSink> sinks = {stderrSink()};
};

LineLog& programLog();

void setUpProgramLog(ProgramLogSetup setup);

inline void logLine(std::string_view message,
                    std::source_location where = std::source_location::current()) {
  programLog().write(message, where);
}

// The message in pieces, joined in the line: `logLine({"[RECEIVED] From ", broker, ": ", body})`.
inline void logLine(std::initializer_list<std::string_view> pieces,
                    std::source_location where = std::source_location::current()) {
  programLog().write(pieces, where);
}

inline const char* boolText(bool b) {
  return b ? "true" : "false";
}

}  // namespace common
