// hostsentry: samples the host's figures every cycle and sends an SNMPv2c trap when one
// crosses its threshold, and another when it comes back.
#include <csignal>
#include <thread>

#include "hostsentry/check_cycle.h"
#include "hostsentry/host_metrics.h"
#include "hostsentry/log.h"
#include "hostsentry/settings.h"
#include "hostsentry/trap_session.h"

using namespace hostsentry;

namespace {
constexpr std::chrono::seconds kFirstCpuSpan{1};
}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  // The first CPU figure covers the time since start-up.
  HostMetrics metrics;

  auto section = loadIniSection(kSettingsPath, kSettingsSection);
  if (!section) {
    logf("Failed to load config: %s", section.error().message);
    return 1;
  }
  Settings settings = readSettings(*section);
  if (settings.interval <= 0) {
    // Without a pause the cycle would spin and the traffic figure would have no time base.
    logf("Invalid interval_seconds %d in %s: the pause between checks must be at least 1 second",
         settings.interval, kSettingsPath);
    return 1;
  }

  int numCPU = metrics.processorCount().value_or(0);
  LoadThresholds load = deriveLoadThresholds(settings, numCPU);
  logLine(loadThresholdLine(numCPU, load));

  TrapSession session = makeTrapSession({.target = settings.target,
                                         .port = settings.port,
                                         .community = settings.community,
                                         .maxRetries = settings.maxRetries,
                                         .deviceId = settings.deviceId});
  (void)connectTrapSession(session);  // a failure is logged; the first trap attempt reconnects

  CheckState state;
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
  state.sendTrap = [&session](const std::string& oid, const std::string& label,
                              const std::string& value, const std::string& threshold, int status) {
    sendTrap(session, oid, label, value, threshold, status);
  };
  // The first CPU figure covers the time since `metrics` was made, a few milliseconds by
  // now: on a busy host that reads as 100 % and raises a false alarm. Let it span a second
  // (never more than the interval, which is at least a second).
  std::this_thread::sleep_until(metrics.cpuSince() + kFirstCpuSpan);
  for (;;) {
    runChecks(state, takeReadings(metrics));
    std::this_thread::sleep_for(std::chrono::seconds(settings.interval));
  }
}
