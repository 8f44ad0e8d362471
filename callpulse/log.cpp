#include "callpulse/log.h"

#include <memory>

#include "common/rolling_file.h"

namespace callpulse {

common::LineLog& logger() {
  static common::LineLog log(true, {common::stdoutSink()});
  return log;
}

void initLogger() {
  common::RollingFileOptions options;
  options.path = kLogFile;
  options.maxSize = 100;
  options.maxBackups = 3;
  options.maxAgeDays = 28;
  options.compress = true;
  options.fileMode = static_cast<std::filesystem::perms>(0600);
  options.dirMode = static_cast<std::filesystem::perms>(0755);
  // Lives as long as the process; lines may be written from any task until it ends.
  static auto file = std::make_shared<common::RollingFile>(std::move(options));
  logger().setSinks({common::stdoutSink(), [f = file](std::string_view line) {
                       // A line the file cannot take is lost; standard output still has it.
                       (void)f->write(line);
                     }});
}

}  // namespace callpulse
