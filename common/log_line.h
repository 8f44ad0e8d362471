// Log lines shared by every program: a local date and time prefix, optionally the
// source file's base name and line number, one line written as one unit.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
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

// Where a finished line goes. Sinks are called under the log's lock, one call per line, or
// per run of whole lines that a LineHold let go together.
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

  // Whether lines from now on name their call site.
  void setWithSource(bool withSource);

  void write(std::string_view message,
             std::source_location where = std::source_location::current());
  // The same for a message given in pieces, which are joined in the line itself: a busy
  // caller then builds no text of its own.
  void write(std::initializer_list<std::string_view> pieces,
             std::source_location where = std::source_location::current());

  // Clock seam for tests.
  void setClock(std::function<std::chrono::system_clock::time_point()> now);

 private:
  friend class LineHold;
  // What a hold keeps before it lets the lines go anyway.
  static constexpr std::size_t kHeldBytes = 64 * 1024;
  void release(std::string& lines);
  void releaseLocked(std::string& lines);

  std::mutex mu_;
  bool withSource_;
  std::vector<LineSink> sinks_;
  std::function<std::chrono::system_clock::time_point()> now_;
  // The prefix changes once a second; busy logs reuse it instead of converting the time.
  std::chrono::system_clock::time_point::rep cachedSecond_ = -1;
  std::string cachedPrefix_;
  std::string line_;  // the line being written, when no hold takes it
};

// While a LineHold lives, the lines its thread writes to `log` are kept and handed on
// together, as one write, by flush() or when the hold ends; other threads' lines go out as
// usual. For stretches of plain computation that make several lines: whatever may wait
// inside one (a query, a file copy) runs under an Unheld, so that no line waits in memory
// while the thread does. At most 64 KiB is held. Holds on one thread nest: a new hold first
// lets go the lines of the one it is inside, and a line goes to the innermost hold on its log.
class LineHold {
 public:
  explicit LineHold(LineLog& log);
  ~LineHold();
  LineHold(const LineHold&) = delete;
  LineHold& operator=(const LineHold&) = delete;

  void flush();

 private:
  friend class LineLog;
  friend class Unheld;
  // The innermost hold on `log`, searched from `from` outwards.
  static LineHold* onLog(LineHold* from, const LineLog* log);
  LineLog& log_;
  LineHold* outer_;
  std::string lines_;
};

// While an Unheld lives, its thread's lines are written as they come, after everything its
// holds kept; the holds take lines again once it ends.
class Unheld {
 public:
  Unheld();
  ~Unheld();
  Unheld(const Unheld&) = delete;
  Unheld& operator=(const Unheld&) = delete;

 private:
  LineHold* suspended_;
};

}  // namespace common
