// Test helper: collects hostsentry's log lines (without their date prefix) while alive.
#pragma once

#include <string>
#include <vector>

#include "common/program_log.h"

namespace hostsentry {

class LogCapture {
 public:
  LogCapture() {
    common::programLog().setSinks({[this](std::string_view line) {
      // "2026/02/05 07:37:22 " is 20 characters; the line feed goes too.
      lines.emplace_back(line.substr(20, line.size() - 21));
    }});
  }
  ~LogCapture() { common::programLog().setSinks({common::stderrSink()}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines;
};

}  // namespace hostsentry
