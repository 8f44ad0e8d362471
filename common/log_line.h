// Log lines shared by every program: a local date and time prefix, optionally the
// source file's base name and line number, one line written as one unit.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// "2026/02/05 07:37:22 " in local time.
std::string linePrefix(std::chrono::system_clock::time_point t);

// The whole line: prefix, then "file.cpp:42: " when `where` is given, then the message,
// with a line feed added when the message has none.
std::string formatLine(std::chrono::system_clock::time_point t, std::string_view message,
                       const std::source_location* where = nullptr);

// A format text that remembers where it was written, so that a printf-style wrapper
// (common::logf in logf.h) can still name its caller.
struct FormatAt {
  FormatAt(const char* text, std::source_location where = std::source_location::current())
      : text(text), where(where) {}
  const char* text;
  std::source_location where;
};

// Texts from libraries that span lines ("...failed: Connection refused\n\tIs the server
// running..."), folded for a log line: every run of blanks, tabs and line breaks becomes one
// blank, with none at either end.
std::string oneLine(std::string_view text);

// Where a finished line goes. Sinks are called under the log's lock, one call per line.
using LineSink = std::function<void(std::string_view line)>;

LineSink stderrSink();
LineSink stdoutSink();

// A thread-safe line logger. With `withSource` every line names the call site.
class LineLog {
 public:
  explicit LineLog(bool withSource = false, std::vector<LineSink> sinks = {stderrSink()});

  LineLog(const LineLog&) = delete;
  LineLog& operator=(const LineLog&) = delete;

  // Replaces where lines go from now on.
  void setSinks(std::vector<LineSink> sinks);

  void write(std::string_view message,
             std::source_location where = std::source_location::current());

  // Clock seam for tests.
  void setClock(std::function<std::chrono::system_clock::time_point()> now);

 private:
  std::mutex mu_;
  bool withSource_;
  std::vector<LineSink> sinks_;
  std::function<std::chrono::system_clock::time_point()> now_;
  // The prefix changes once a second; busy logs reuse it instead of converting the time.
  std::chrono::system_clock::time_point::rep cachedSecond_ = -1;
  std::string cachedPrefix_;
};

}  // namespace common
