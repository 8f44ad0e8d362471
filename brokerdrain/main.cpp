// brokerdrain: drains one queue on several ActiveMQ brokers into one file per message.
#include <cstdlib>
#include <memory>

#include "brokerdrain/consumer.h"
#include "brokerdrain/directories.h"
#include "brokerdrain/log.h"
#include "brokerdrain/platform.h"
#include "brokerdrain/settings.h"
#include "common/rolling_file.h"

using namespace brokerdrain;

namespace {

// Written once here, before any other task exists; only read afterwards.
Config config;

}  // namespace

int main() {
  setUpConsole();
  auto loaded = loadConfig("config.yaml");
  if (!loaded) {
    logLine((loaded.error().kind == ConfigError::Kind::Read ? "Error reading config file: "
                                                            : "Error parsing config file: ") +
            loaded.error().message);
    return 1;
  }
  config = std::move(*loaded);

  if (auto made = makeDirectories(utf8Path(config.log.dir)); !made) {
    logLine("Failed to create log directory: " + made.error().message);
    return 1;
  }
  common::RollingFileOptions o;
  o.path = utf8Path(config.log.dir + "/" + config.log.name + ".log");
  o.maxSize = config.log.maxSize;
  o.maxBackups = config.log.maxBackups;
  o.maxAgeDays = config.log.maxAge;
  o.compress = config.log.compress;
  o.fileMode = static_cast<std::filesystem::perms>(0600);
  o.dirMode = static_cast<std::filesystem::perms>(0755);
  // Both live as long as the process: lines are written up to the very end.
  static auto file = std::make_unique<common::RollingFile>(o);
  static GatheredLog gathered(*file);
  logger().setSinks({[](std::string_view line) { gathered.add(line); }});
  setProcessLog(&gathered);
  std::atexit(flushLog);

  if (auto made = makeDirectories(utf8Path(config.fileOutput.dir)); !made) {
    logLine("Failed to create output directory: " + made.error().message);
    return 1;
  }
  logLine("[START] Multi-broker ActiveMQ consumer starting with " +
          std::to_string(config.brokers.size()) + " brokers");
  logLine("[OUTPUT] Messages will be written to directory: " + config.fileOutput.dir);
  runConsumers(config);
}
