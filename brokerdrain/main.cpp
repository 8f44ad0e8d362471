// brokerdrain: drains one queue on several ActiveMQ brokers into one file per message.
#include <cstdio>

#include "brokerdrain/check.h"
#include "brokerdrain/console.h"
#include "brokerdrain/consumer.h"
#include "brokerdrain/settings.h"
#include "common/command_line.h"
#include "common/directories.h"
#include "common/fd.h"
#include "common/host_limits.h"
#include "common/log_file.h"
#include "common/program_log.h"
#include "common/utf8_path.h"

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

constexpr common::CommandOption kOptions[] = {{"check"}};

}  // namespace

int main(int argc, char** argv) {
  setUpConsole();
  auto parsed =
      common::parseCommandLine({.program = "brokerdrain", .options = kOptions, .usage = kUsage},
                               common::argumentsOf(argc, argv));
  if (auto* early = std::get_if<common::EarlyExit>(&parsed)) return common::finish(*early);
  const auto& options = std::get<common::CommandLine>(parsed);
  if (options.flag("check")) return checkSettings("config.yaml").print();

  // Each broker link, each scrape and each message file takes a descriptor; the soft limit
  // a service gets (1,024) is no measure of what the host can give.
  auto raised = common::raiseDescriptorLimit();

  auto loaded = loadConfig("config.yaml");
  if (!loaded) {
    common::logLine(configErrorText(loaded.error()));
    return 1;
  }
  config = std::move(*loaded);
  // Unknown keys are ignored; they are told once on standard error here and once
  // in the log file below.
  for (const auto& u : config.unknownKeys) common::logLine("[WARNING] " + u);

  if (auto made = common::makeDirectories(utf8Path(config.log.dir), kDirMode); !made) {
    common::logLine("Failed to create log directory: " + made.error().message);
    return 1;
  }
  // A log that cannot be opened (a folder this account may not write) would swallow every
  // later line, the failures with them: said here, on standard error, and the start ends.
  const std::string logPath = config.log.dir + "/" + config.log.name + ".log";
  if (auto opened = common::openFd(utf8Path(logPath), O_WRONLY | O_APPEND | O_CREAT, 0600);
      !opened) {
    common::logLine("Failed to open log file: " + opened.error().message);
    return 1;
  }
  common::attachLogFile(common::programLog(),
                        {.path = utf8Path(logPath),
                         .maxSize = config.log.maxSize,
                         .maxBackups = config.log.maxBackups,
                         .maxAgeDays = config.log.maxAge,
                         .compress = config.log.compress,
                         .fileMode = static_cast<std::filesystem::perms>(0600),
                         .dirMode = kDirMode});
  for (const auto& u : config.unknownKeys) common::logLine("[WARNING] " + u);
  if (!raised)
    common::logLine("[WARNING] " + raised.error().message +
                    "; the descriptor limit stays as it is");

  if (auto made = common::makeDirectories(utf8Path(config.fileOutput.dir), kDirMode); !made) {
    common::logLine("Failed to create output directory: " + made.error().message);
    return 1;
  }
  common::logLine("[START] Multi-broker ActiveMQ consumer starting with " +
                  std::to_string(config.brokers.size()) + " brokers");
  common::logLine("[OUTPUT] Messages will be written to directory: " + config.fileOutput.dir);
  runConsumers(config);
}
