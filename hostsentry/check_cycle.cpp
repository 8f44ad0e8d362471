#include "hostsentry/check_cycle.h"

#include "common/logf.h"

namespace hostsentry {
namespace {

std::string percentText(double v) {
  return fmt::sprintf("%.2f%%", v);
}
std::string mbpsText(double v) {
  return fmt::sprintf("%.2f Mbps", v);
}

void highLoadRule(CheckState& state, const LoadAverages& l) {
  const double t = state.thresholds.catastrophic;
  if (l.load1 >= t && l.load5 >= t && l.load15 >= t) {
    // Only a load that is rising or steady is judged; a falling one above T changes nothing.
    if (l.load1 >= l.load5 && l.load5 >= l.load15)
      checkAndAlert(state, kHighLoadAlertOid, "HIGH-LOAD", l.load1, t);
    return;
  }
  bool& raised = state.alertState[kHighLoadAlertOid];
  if (!raised) return;
  raised = false;
  state.sendTrap({kHighLoadAlertOid, "HIGH-LOAD", fmt::sprintf("%.2f", l.load1),
                  fmt::sprintf("%.2f", t), AlertStatus::Cleared});
}

void trafficRule(CheckState& state, const NetCounters& now) {
  const char* oid = now.name == "eth0" ? kEth0AlertOid : kEth1AlertOid;
  auto prev = state.lastNetStats.find(now.name);
  if (prev == state.lastNetStats.end()) {
    // The first sample has nothing to compare with: the counters since boot are no rate.
    state.lastNetStats.emplace(now.name, now);
    return;
  }
  NetCounters before = prev->second;
  prev->second = now;
  // Another interface under the name (renamed or created anew): its counters are no
  // continuation of the old one's, only the base for the next cycle.
  if (now.index != 0 && before.index != 0 && now.index != before.index) return;
  if (now.bytesRecv < before.bytesRecv || now.bytesSent < before.bytesSent)
    return;  // the interface was reset; the new counters are the base for the next cycle
  double bytes = static_cast<double>(now.bytesRecv - before.bytesRecv) +
                 static_cast<double>(now.bytesSent - before.bytesSent);
  double mbps = bytes * 8 / 1'000'000 / static_cast<double>(state.interval);
  bool& raised = state.alertState[oid];
  double limit = state.thresholds.net;
  if (mbps > limit) {
    if (raised) return;
    raised = true;
    state.sendTrap({oid, now.name, mbpsText(mbps), mbpsText(limit), AlertStatus::Raised});
  } else if (raised) {
    raised = false;
    state.sendTrap({oid, now.name, mbpsText(mbps), mbpsText(limit), AlertStatus::Cleared});
  }
}

template <class T>
std::optional<T> reading(const char* what, std::expected<T, common::Error> r) {
  if (r) return *r;
  common::logf("Skipping %s this cycle: %s", what, r.error().message);
  return std::nullopt;
}

}  // namespace

void checkAndAlert(CheckState& state, const std::string& trapOid, const std::string& label,
                   double current, double threshold) {
  common::logf("Threshold %.2f%% for %s, current value %.2f%%", threshold, label, current);
  bool& raised = state.alertState[trapOid];
  if (current > threshold) {
    if (raised) return;
    raised = true;
    state.sendTrap(
        {trapOid, label, percentText(current), percentText(threshold), AlertStatus::Raised});
  } else if (raised) {
    raised = false;
    state.sendTrap(
        {trapOid, label, percentText(current), percentText(threshold), AlertStatus::Cleared});
  }
}

void runChecks(CheckState& state, const Readings& r) {
  const Thresholds& t = state.thresholds;
  if (r.cpu) checkAndAlert(state, kCpuAlertOid, "CPU", *r.cpu, t.cpu);
  if (r.ram) checkAndAlert(state, kRamAlertOid, "RAM", *r.ram, t.ram);
  if (r.swap) checkAndAlert(state, kSwapAlertOid, "Swap", *r.swap, t.swap);
  if (r.disk) checkAndAlert(state, kDiskAlertOid, "Disk", *r.disk, t.disk);
  if (r.load) {
    checkAndAlert(state, kLoad1AlertOid, "Load-1min", r.load->load1, t.load1);
    checkAndAlert(state, kLoad5AlertOid, "Load-5min", r.load->load5, t.load5);
    checkAndAlert(state, kLoad15AlertOid, "Load-15min", r.load->load15, t.load15);
    highLoadRule(state, *r.load);
  }
  if (r.interfaces)
    for (const NetCounters& c : *r.interfaces)
      if (c.name == "eth0" || c.name == "eth1") trafficRule(state, c);
}

Readings takeReadings(HostMetrics& metrics) {
  Readings r;
  r.cpu = reading("CPU usage", metrics.cpuPercent());
  r.ram = reading("memory usage", metrics.memoryPercent());
  r.swap = reading("swap usage", metrics.swapPercent());
  r.disk = reading("disk usage of /", metrics.diskPercent());
  r.interfaces = reading("network counters", metrics.interfaces());
  r.load = reading("load averages", metrics.loadAverages());
  return r;
}

}  // namespace hostsentry
