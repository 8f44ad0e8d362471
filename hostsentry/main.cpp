// hostsentry: samples the host's figures every cycle and sends an SNMPv2c trap when one
// crosses its threshold, and another when it comes back.
#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string_view>
#include <thread>
#include <vector>

#include "common/host_limits.h"
#include "common/logf.h"
#include "common/service_notify.h"
#include "common/stop_signals.h"
#include "hostsentry/check.h"
#include "hostsentry/check_cycle.h"
#include "hostsentry/command_line.h"
#include "hostsentry/host_metrics.h"
#include "hostsentry/settings.h"
#include "hostsentry/trap_session.h"

using namespace hostsentry;

namespace {
constexpr std::chrono::seconds kFirstCpuSpan{1};

// "cycle 12: 2 alerts raised; 14 traps sent, 1 failed", shown by `systemctl status`; while a
// trap is being retried, or after one was dropped until the next goes through, what delivery
// is up against comes first ("trap to 127.0.0.1:162 refused, attempt 3 of 5; cycle 12: ...").
std::string statusLine(std::uint64_t cycle, const CheckState& state, const TrapSession& session) {
  const auto raised = std::ranges::count_if(state.alertState, [](auto& a) { return a.second; });
  std::string line = fmt::format("cycle {}: {} alert{} raised; {} trap{} sent, {} failed", cycle,
                                 raised, raised == 1 ? "" : "s", session.trapsSent,
                                 session.trapsSent == 1 ? "" : "s", session.trapsFailed);
  return session.trouble.empty() ? line : session.trouble + "; " + line;
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = parseCommandLine(common::argumentsOf(argc, argv));
  if (auto* early = std::get_if<common::EarlyExit>(&parsed)) return common::finish(*early);
  const Options& options = std::get<Options>(parsed);
  if (options.check) {
    HostMetrics probe;
    auto count = probe.processorCount();
    return checkSettings(loadIniFile(kSettingsPath), count ? std::optional(*count) : std::nullopt,
                         probe.interfaces())
        .print();
  }

  std::signal(SIGPIPE, SIG_IGN);
  common::notifyStoppingOnSignals();
  if (auto raised = common::raiseDescriptorLimit(); !raised)
    common::logf("Descriptor limit: %s", raised.error().message);
  // The first CPU figure covers the time since start-up.
  HostMetrics metrics;

  auto file = loadIniFile(kSettingsPath);
  if (!file) {
    common::logf("Failed to load config: %s", file.error().message);
    return 1;
  }
  Settings settings = readSettings(*file);
  // Names we do not read are ignored, but said once.
  for (const std::string& name : settings.unknownKeys) common::logf("Warning: %s", name);
  if (settings.interval <= 0) {
    // Without a pause the cycle would spin and the traffic figure would have no time base.
    common::logf(
        "Invalid interval_seconds %d in %s: the pause between checks must be at least 1 second",
        settings.interval, kSettingsPath);
    return 1;
  }

  if (auto problem = targetProblem(settings.target)) {
    // Such a target never resolves: every trap would be dropped after its retries.
    common::logLine(*problem);
    return 1;
  }

  int numCpu = metrics.processorCount().value_or(0);
  LoadThresholds load = deriveLoadThresholds(settings, numCpu);
  common::logLine(loadThresholdLine(numCpu, load));

  TrapSession session = makeTrapSession({.target = settings.target,
                                         .port = settings.port,
                                         .community = settings.community,
                                         .maxRetries = settings.maxRetries,
                                         .deviceId = settings.deviceId});
  (void)connectTrapSession(session);  // a failure is logged; the first trap attempt reconnects

  CheckState state;
  state.interfaces = settings.interfaces;
  // A watched interface this host has not got is said now, not only by its silence; a
  // reading that fails here leaves it to the first cycle.
  if (auto present = metrics.interfaces()) followInterfaces(state, *present);

  // The cycle's pause and the pauses between trap attempts are where a healthy hostsentry
  // spends its time, so they ping the watchdog; a hang anywhere else (a read that never
  // returns) stops the pings.
  common::WatchdogPacer watchdog;
  session.sleep = [&watchdog](std::chrono::seconds d) { watchdog.sleepFor(d); };

  state.thresholds = {.cpu = settings.cpuThreshold,
                      .ram = settings.ramThreshold,
                      .swap = settings.swapThreshold,
                      .disk = settings.diskThreshold,
                      .net = settings.netThreshold,
                      .load1 = load.load1,
                      .load5 = load.load5,
                      .load15 = load.load15,
                      .catastrophic = load.catastrophic};
  state.interval = settings.interval;
  state.sendTrap = [&session](const Alert& alert) { sendTrap(session, alert); };
  // The first CPU figure covers the time since `metrics` was made, a few milliseconds by
  // now: on a busy host that reads as 100 % and raises a false alarm. Let it span a second
  // (never more than the interval, which is at least a second).
  std::this_thread::sleep_until(metrics.cpuSince() + kFirstCpuSpan);
  std::uint64_t cycle = 1;
  // Retries hold the cycle for a while (30 s with the defaults): the status says so at
  // every failed attempt, and again when traps go through, not only when the cycle ends.
  std::string lastStatus;
  auto tellStatus = [&] {
    std::string line = statusLine(cycle, state, session);
    if (line == lastStatus) return;
    lastStatus = line;
    common::notifyStatus(line);
  };
  session.troubleChanged = tellStatus;
  for (;; ++cycle) {
    Readings readings = takeReadings(metrics);
    if (cycle == 1) common::notifyReady();
    startCycle(session);
    runChecks(state, readings);
    tellStatus();
    watchdog.sleepFor(std::chrono::seconds(settings.interval));
  }
}
