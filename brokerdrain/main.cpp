// brokerdrain: drains one queue on several ActiveMQ brokers into one file per message.
#include "brokerdrain/consumer.h"
#include "brokerdrain/log.h"
#include "brokerdrain/platform.h"
#include "brokerdrain/settings.h"
#include "common/directories.h"
#include "common/log_file.h"

using namespace brokerdrain;

namespace {

// Written once here, before any other task exists; only read afterwards.
Config config;

constexpr auto kDirMode = static_cast<std::filesystem::perms>(0755);

}  // namespace

int main() {
  setUpConsole();
  auto loaded = loadConfig("config.yaml");
  if (!loaded) {
    logLine((loaded.error().is(ConfigErrorKind::Read) ? "Error reading config file: "
                                                      : "Error parsing config file: ") +
            loaded.error().message);
    return 1;
  }
  config = std::move(*loaded);

  if (auto made = common::makeDirectories(utf8Path(config.log.dir), kDirMode); !made) {
    logLine("Failed to create log directory: " + made.error().message);
    return 1;
  }
  common::attachLogFile(logger(),
                        {.path = utf8Path(config.log.dir + "/" + config.log.name + ".log"),
                         .maxSize = config.log.maxSize,
                         .maxBackups = config.log.maxBackups,
                         .maxAgeDays = config.log.maxAge,
                         .compress = config.log.compress,
                         .fileMode = static_cast<std::filesystem::perms>(0600),
                         .dirMode = kDirMode});

  if (auto made = common::makeDirectories(utf8Path(config.fileOutput.dir), kDirMode); !made) {
    logLine("Failed to create output directory: " + made.error().message);
    return 1;
  }
  logLine("[START] Multi-broker ActiveMQ consumer starting with " +
          std::to_string(config.brokers.size()) + " brokers");
  logLine("[OUTPUT] Messages will be written to directory: " + config.fileOutput.dir);
  runConsumers(config);
}
