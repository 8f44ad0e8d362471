#include "log_line.h"

#include <cstdio>
#include <ctime>

#include "common/time.h"

namespace common {
namespace {

thread_local LineHold* currentHold = nullptr;
// A hold's buffer outlives the hold, so that a loop that holds once per turn does not
// allocate it every turn.
thread_local std::string spareHoldBuffer;

std::string_view baseName(std::string_view path) {
  auto slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Appends "file.cpp:42: " when `where` is given, the message's pieces one after another and
// a line feed when the last of them has none.
void appendBody(std::string& line, std::initializer_list<std::string_view> pieces,
                const std::source_location* where) {
  std::size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  line.reserve(line.size() + size + 64);
  if (where != nullptr) {
    line += baseName(where->file_name());
    line += ':';
    line += std::to_string(where->line());
    line += ": ";
  }
  for (std::string_view piece : pieces) line += piece;
  if (line.empty() || line.back() != '\n') line += '\n';
}

LineSink fileSink(std::FILE* f) {
  return [f](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fflush(f);
  };
}

}  // namespace

std::string linePrefix(std::chrono::system_clock::time_point t) {
  std::tm tm = localTime(std::chrono::system_clock::to_time_t(t));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string formatLine(std::chrono::system_clock::time_point t, std::string_view message,
                       const std::source_location* where) {
  std::string line = linePrefix(t);
  appendBody(line, {message}, where);
  return line;
}

LineSink stderrSink() {
  return fileSink(stderr);
}
LineSink stdoutSink() {
  return fileSink(stdout);
}

LineLog::LineLog(bool withSource, std::vector<LineSink> sinks)
    : withSource_(withSource),
      sinks_(std::move(sinks)),
      now_([] { return std::chrono::system_clock::now(); }) {}

void LineLog::setSinks(std::vector<LineSink> sinks) {
  std::lock_guard lock(mu_);
  sinks_ = std::move(sinks);
}

void LineLog::setWithSource(bool withSource) {
  std::lock_guard lock(mu_);
  withSource_ = withSource;
}

void LineLog::setClock(std::function<std::chrono::system_clock::time_point()> now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
}

void LineLog::write(std::string_view message, std::source_location where) {
  write({message}, where);
}

void LineLog::write(std::initializer_list<std::string_view> pieces, std::source_location where) {
  std::lock_guard lock(mu_);
  auto now = now_();
  auto second = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (second != cachedSecond_) {
    cachedSecond_ = second;
    cachedPrefix_ = linePrefix(now);
  }
  const std::source_location* at = withSource_ ? &where : nullptr;
  LineHold* hold = LineHold::onLog(currentHold, this);
  if (hold == nullptr) {
    // One buffer for every line, as a busy log would otherwise allocate one per line.
    line_.assign(cachedPrefix_);
    appendBody(line_, pieces, at);
    for (auto& sink : sinks_) sink(line_);
    if (line_.capacity() > kHeldBytes) std::string().swap(line_);  // after a long line
    return;
  }
  std::string& held = hold->lines_;
  const std::size_t start = held.size();
  held += cachedPrefix_;
  appendBody(held, pieces, at);
  // A long line goes out on its own, after what is held: written with others it could pass
  // a log file's size limit that it alone does not.
  if (held.size() - start >= kHeldBytes && start > 0) {
    std::string line = held.substr(start);
    held.resize(start);
    releaseLocked(held);
    for (auto& sink : sinks_) sink(line);
    return;
  }
  if (held.size() >= kHeldBytes) releaseLocked(held);
}

void LineLog::release(std::string& lines) {
  std::lock_guard lock(mu_);
  releaseLocked(lines);
}

void LineLog::releaseLocked(std::string& lines) {
  if (lines.empty()) return;
  for (auto& sink : sinks_) sink(lines);
  lines.clear();
}

LineHold::LineHold(LineLog& log) : log_(log), outer_(currentHold) {
  // Lines held further out go first, so that the order of the lines stays.
  if (LineHold* outer = onLog(outer_, &log_)) outer->flush();
  lines_.swap(spareHoldBuffer);
  currentHold = this;
}

LineHold::~LineHold() {
  flush();
  currentHold = outer_;
  if (lines_.capacity() > spareHoldBuffer.capacity() && lines_.capacity() <= LineLog::kHeldBytes)
    lines_.swap(spareHoldBuffer);
}

void LineHold::flush() {
  log_.release(lines_);
}

LineHold* LineHold::onLog(LineHold* from, const LineLog* log) {
  while (from != nullptr && &from->log_ != log) from = from->outer_;
  return from;
}

Unheld::Unheld() : suspended_(currentHold) {
  for (LineHold* hold = currentHold; hold != nullptr; hold = hold->outer_) hold->flush();
  currentHold = nullptr;
}

Unheld::~Unheld() {
  currentHold = suspended_;
}

std::string oneLine(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (c == '\n' || c == '\t' || c == '\r' || c == ' ') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

}  // namespace common
