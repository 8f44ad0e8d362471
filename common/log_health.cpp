/*
 * Keeps one process-wide record of whether the log can be written, changed by reportLogWrite and
 * read by logTrouble under one mutex. Only a change between written and failing is printed to
 * standard error, and then the single registered watcher is called outside the lock, so the
 * watcher may call logTrouble itself without deadlocking.
 */
#include "common/log_health.h"

#include <cstdio>
#include <mutex>

namespace common {

namespace {

struct LogHealth {
  std::mutex mu;
  std::optional<std::string> trouble;
  std::function<void()> watcher;
};

LogHealth& health() {
  static LogHealth* h = new LogHealth;  // never freed: written until the process ends
  return *h;
}

}  // namespace

std::optional<std::string> logTrouble() {
  std::lock_guard lock(health().mu);
  return health().trouble;
}

void reportLogWrite(const std::string& path, const std::optional<std::string>& trouble) {
  auto& h = health();
  std::function<void()> watcher;
  {
    std::lock_guard lock(h.mu);
    // Only presence is compared, so a later failure with another reason keeps the first text.
    if (trouble.has_value() == h.trouble.has_value()) return;  // no change (the usual case)
    if (trouble) {
      h.trouble = "log " + path + " cannot be written: " + *trouble;
      std::fprintf(stderr, "%s; its lines are lost until it can\n", h.trouble->c_str());
    } else {
      h.trouble.reset();
      std::fprintf(stderr, "log %s is written again\n", path.c_str());
    }
    std::fflush(stderr);
    watcher = h.watcher;
  }
  if (watcher) watcher();
}

void watchLogTrouble(std::function<void()> changed) {
  std::lock_guard lock(health().mu);
  health().watcher = std::move(changed);
}

}  // namespace common
