#include "callpulse/log.h"

#include "common/log_file.h"

namespace callpulse {

common::LineLog& logger() {
  static common::LineLog log(true, {common::stdoutSink()});
  return log;
}

void initLogger() {
  // Standard output first, then the file; a line the file cannot take is lost there only.
  common::attachLogFile(logger(),
                        {.path = kLogFile,
                         .maxSize = 100,
                         .maxBackups = 3,
                         .maxAgeDays = 28,
                         .compress = true,
                         .fileMode = static_cast<std::filesystem::perms>(0600),
                         .dirMode = static_cast<std::filesystem::perms>(0755)},
                        {.alongside = {common::stdoutSink()}});
}

}  // namespace callpulse
