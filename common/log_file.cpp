#include "common/log_file.h"

#include <memory>

namespace common {

namespace {

constexpr std::size_t kGatherBytes = 64 * 1024;
constexpr auto kGatherTime = std::chrono::milliseconds(200);

}  // namespace

void LogFile::add(std::string_view line) {
  std::lock_guard lock(mu_);
  if (!gathering_ || line.size() >= kGatherBytes) {
    // After what has gathered, and on its own: a batch holding a huge line could pass the
    // file's size limit and be refused whole.
    writeLocked();
    (void)file_.write(line);
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (gathered_.empty()) oldest_ = now;
  gathered_ += line;
  if (gathered_.size() >= kGatherBytes || now - oldest_ >= kGatherTime) writeLocked();
}

void LogFile::flush() {
  std::lock_guard lock(mu_);
  writeLocked();
}

void LogFile::setGathering(bool on) {
  std::lock_guard lock(mu_);
  gathering_ = on;
  if (!on) writeLocked();
}

void LogFile::writeLocked() {
  if (gathered_.empty()) return;
  (void)file_.write(gathered_);
  gathered_.clear();
}

LogFile& attachLogFile(LineLog& log, RollingFileOptions file, LogFileOptions options) {
  // Never freed: log lines may be written from any thread until the process ends.
  static std::mutex mu;
  static std::vector<std::unique_ptr<LogFile>> files;
  LogFile* attached;
  {
    std::lock_guard lock(mu);
    files.push_back(std::make_unique<LogFile>(std::move(file)));
    attached = files.back().get();
  }
  std::vector<LineSink> sinks = std::move(options.alongside);
  sinks.push_back([attached](std::string_view line) { attached->add(line); });
  log.setSinks(std::move(sinks));
  return *attached;
}

}  // namespace common
