#include "brokerdrain/log.h"

#include <atomic>

namespace brokerdrain {

namespace {

constexpr std::size_t kGatherBytes = 64 * 1024;
constexpr auto kGatherTime = std::chrono::milliseconds(200);

std::atomic<GatheredLog*> processLog{nullptr};

}  // namespace

common::LineLog& logger() {
  static common::LineLog log;
  return log;
}

void GatheredLog::add(std::string_view line) {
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

void GatheredLog::flush() {
  std::lock_guard lock(mu_);
  writeLocked();
}

void GatheredLog::setGathering(bool on) {
  std::lock_guard lock(mu_);
  gathering_ = on;
  if (!on) writeLocked();
}

void GatheredLog::writeLocked() {
  if (gathered_.empty()) return;
  (void)file_.write(gathered_);
  gathered_.clear();
}

void setProcessLog(GatheredLog* log) {
  processLog = log;
}

void flushLog() {
  if (GatheredLog* log = processLog) log->flush();
}

void setLogGathering(bool on) {
  if (GatheredLog* log = processLog) log->setGathering(on);
}

}  // namespace brokerdrain
