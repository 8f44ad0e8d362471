// rowferry: copies pending rows between PostgreSQL databases, for ever.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "common/host_limits.h"
#include "common/logf.h"
#include "common/stop_signals.h"
#include "rowferry/check.h"
#include "rowferry/command_line.h"
#include "rowferry/daemon.h"
#include "rowferry/metrics.h"
#include "rowferry/requeue.h"

using namespace rowferry;

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  auto parsed = parseCommandLine(common::argumentsOf(argc, argv));
  if (auto* early = std::get_if<common::EarlyExit>(&parsed)) return common::finish(*early);
  const Options& options = std::get<Options>(parsed);
  if (options.check) return checkSettings(options.config).print(stdout);

  // rowferry has no orderly stop: SIGTERM and SIGINT end it at once, but systemd is told
  // first.
  common::notifyStoppingOnSignals();
  auto loaded = loadConfig(options.config, [](std::string_view line) { common::logLine(line); });
  if (!loaded) {
    common::logLine(loaded.error().message);
    return 1;
  }
  // Ignored keys are told once on standard error here and once in the log file below.
  auto warnUnknownKeys = [&] {
    for (const auto& text : loaded->config.unknownKeys) common::logf("⚠️ Ignoring %s", text);
  };
  warnUnknownKeys();
  if (options.requeue) {
    auto done = requeueRows(
        loaded->config,
        RequeueRequest{
            .status = *options.requeue, .table = options.table, .destination = options.destination},
        stdout);
    if (!done) {
      common::logf("❌ %s", done.error().message);
      return 1;
    }
    return 0;
  }
  // A start that could never copy a row, or would loop without pause by accident, is refused
  // before anything is opened.
  if (auto problems = daemonProblems(loaded->config.daemon); !problems.empty()) {
    for (const auto& p : problems) common::logf("❌ %s", p);
    return 1;
  }
  std::string logFile = buildLogPath(loaded->name);
  common::logf("🏗️ Built log path from config name: %s", logFile);
  if (auto ok = setupLogging(logFile, loaded->config.daemon); !ok) {
    common::logLine(ok.error().message);
    return 1;
  }
  warnUnknownKeys();
  // systemd's soft limit of 1,024 descriptors is no measure of what the connections, the
  // file copies and the metrics listener need; the unit's LimitNOFILE= is.
  if (auto raised = common::raiseDescriptorLimit(); !raised)
    common::logf("⚠️ Descriptor limit left as it was: %s", raised.error().message);
  static Metrics metrics(loaded->config);  // read by the listener's thread for ever
  if (const std::string& listen = loaded->config.daemon.metricsListen; !listen.empty()) {
    if (auto served = serveMetrics(listen, metrics); !served) {
      common::logf("❌ Failed to start metrics listener: %s", served.error().message);
      return 1;
    }
    common::logf("ℹ️ Serving Prometheus metrics on http://%s/metrics", listen);
  }
  runCycles(loaded->config, metrics);
}
