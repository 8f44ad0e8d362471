#include "common/log_file.h"

#include <memory>

#include "common/log_health.h"

namespace common {

void LogFile::add(std::string_view line) {
  std::lock_guard lock(mu_);
  auto written = file_.write(line);
  // The error's text may name the path already; the health report names it once more,
  // as operators look for the file's name first.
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
