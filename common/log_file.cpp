/*
 * Writes each line of a LineLog to a rolling file under a lock. It passes the file's notices on to
 * stderr and reports to log health when writes start or stop failing. attachLogFile keeps every
 * LogFile alive until the process ends and adds it as the log's last sink.
 */
#include "common/log_file.h"

#include <cstdio>
#include <memory>

#include "common/log_health.h"

namespace common {

void LogFile::add(std::string_view line) {
  std::lock_guard lock(mu_);
  auto written = file_.write(line);
  // The file's notice is printed whether or not the write succeeded.
  if (auto notice = file_.takeNotice()) {
    std::fprintf(stderr, "%s\n", notice->c_str());
    std::fflush(stderr);
  }
  // Recovery is reported only after a failure, so healthy writes cause no report.
  if (written) {
    if (troubled_) reportLogWrite(path_, std::nullopt);
    troubled_ = false;
  } else {
    troubled_ = true;
    reportLogWrite(path_, written.error().message);
  }
}

LogFile& attachLogFile(LineLog& log, RollingFileOptions file, LogFileOptions options) {
  // Never freed: log lines may be written from any thread until the process ends.
  static std::mutex mu;
  // Each LogFile sits on the heap, so its pointer stays valid as the vector grows.
  static std::vector<std::unique_ptr<LogFile>> files;
  LogFile* attached;
  {
    std::lock_guard lock(mu);
    files.push_back(std::make_unique<LogFile>(std::move(file)));
    attached = files.back().get();
  }
  std::vector<LineSink> sinks = std::move(options.alongside);
  // The raw pointer is safe to capture because the file is never freed.
  sinks.push_back([attached](std::string_view line) { attached->add(line); });
  log.setSinks(std::move(sinks));
  return *attached;
}

}  // namespace common
