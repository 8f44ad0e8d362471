// brokerdrain: drains one queue on several ActiveMQ brokers into one file per message.
#include <cstdio>
#include <cstring>

#include "brokerdrain/check.h"
#include "brokerdrain/console.h"
#include "brokerdrain/consumer.h"
#include "brokerdrain/settings.h"
#include "common/directories.h"
#include "common/log_file.h"
#include "common/program_log.h"
#include "common/utf8_path.h"
#include "common/version.h"

using namespace brokerdrain;
using common::utf8Path;

namespace {

// Written once here, before any other task exists; only read afterwards.
Config config;

constexpr auto kDirMode = static_cast<std::filesystem::perms>(0755);

constexpr char kUsage[] = R"(Usage: brokerdrain [-check | -version | -h]

Drains one queue on several ActiveMQ brokers over STOMP into one file per message, and runs
until it is stopped.

  -check     read config.yaml as a start would, print the effective settings, the log file,
             the output folder and every broker address, then list every problem; exit 1 if
             there is one, else 0. Nothing is connected or written.
  -version   print the version and exit
  -h, -help  print this text and exit

Files:
  config.yaml                 the settings, read from the working directory
  <log.dir>/<log.name>.log    the log (start-up failures before it opens: standard error)
  <fileOutput.dir>/           one file per message,
                              <prefix>_<yyyymmdd_hhmmss>_<broker>_<uuid>.<extension>
Network:
  every brokers entry, tcp://host:port: STOMP 1.0 to 1.2 over TCP, heart-beats of 10 s
  both ways, reconnecting every 5 s after a failure; ssl://host:port or
  stomp+ssl://host:port: the same over TLS 1.2 or later, the broker's certificate checked
  against caFile (a PEM file; absent: the system's trusted roots) and against the host
  name; any other scheme is refused
  metricsListen (optional), address:port such as 127.0.0.1:9464: Prometheus metrics over
  HTTP on /metrics; absent, nothing listens
)";

// Go-style flags: one or two leading dashes.
bool isFlag(const char* arg, const char* name) {
  if (*arg++ != '-') return false;
  if (*arg == '-') ++arg;
  return std::strcmp(arg, name) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  setUpConsole();
  if (argc > 2 || (argc == 2 && !isFlag(argv[1], "check") && !isFlag(argv[1], "version") &&
                   !isFlag(argv[1], "h") && !isFlag(argv[1], "help"))) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (argc == 2 && (isFlag(argv[1], "h") || isFlag(argv[1], "help"))) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && isFlag(argv[1], "version")) {
    std::printf("brokerdrain %.*s\n", static_cast<int>(common::kVersion.size()),
                common::kVersion.data());
    return 0;
  }
  if (argc == 2 && isFlag(argv[1], "check")) return checkSettings("config.yaml").print();

  std::vector<std::string> unknownKeys;
  auto loaded = loadConfig("config.yaml", &unknownKeys);
  if (!loaded) {
    common::logLine(configErrorText(loaded.error()));
    return 1;
  }
  config = std::move(*loaded);
  // Unknown keys are ignored, as always; they are told once on standard error here and once
  // in the log file below.
  for (const auto& u : unknownKeys) common::logLine("[WARNING] " + u);

  if (auto made = common::makeDirectories(utf8Path(config.log.dir), kDirMode); !made) {
    common::logLine("Failed to create log directory: " + made.error().message);
    return 1;
  }
  common::attachLogFile(common::programLog(),
                        {.path = utf8Path(config.log.dir + "/" + config.log.name + ".log"),
                         .maxSize = config.log.maxSize,
                         .maxBackups = config.log.maxBackups,
                         .maxAgeDays = config.log.maxAge,
                         .compress = config.log.compress,
                         .fileMode = static_cast<std::filesystem::perms>(0600),
                         .dirMode = kDirMode});
  for (const auto& u : unknownKeys) common::logLine("[WARNING] " + u);

  if (auto made = common::makeDirectories(utf8Path(config.fileOutput.dir), kDirMode); !made) {
    common::logLine("Failed to create output directory: " + made.error().message);
    return 1;
  }
  common::logLine("[START] Multi-broker ActiveMQ consumer starting with " +
                  std::to_string(config.brokers.size()) + " brokers");
  common::logLine("[OUTPUT] Messages will be written to directory: " + config.fileOutput.dir);
  runConsumers(config);
}
