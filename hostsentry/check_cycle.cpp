/*
 * Runs one check cycle: takeReadings turns each metric read into an optional value and logs any
 * failure, and runChecks compares what was read with the thresholds in CheckState. Every alert has
 * a raised flag in state.alertState under its OID, and a trap is sent only when that flag flips.
 * Percentages and loads go through checkAndAlert and HIGH-LOAD through highLoadRule. Watched
 * interfaces go through followInterfaces and then trafficRule, which turns counter deltas kept in
 * lastNetStats into a rate.
 */
#include "hostsentry/check_cycle.h"

#include <algorithm>

#include "common/logf.h"

namespace hostsentry {
namespace {

std::string percentText(double v) {
  return fmt::sprintf("%.2f%%", v);
}
std::string mbpsText(double v) {
  return fmt::sprintf("%.2f Mbps", v);
}

// HIGH-LOAD is judged only while all three loads are at or above the catastrophic threshold T, and
// the raise goes through checkAndAlert with the 1-minute load, so it needs load1 strictly above T.
// With T = 1.2, loads 3.0, 2.5, 2.0 raise, 1.2, 1.2, 1.2 clear through checkAndAlert, and 2.0,
// 2.5, 2.2 change nothing.
void highLoadRule(CheckState& state, const LoadAverages& l) {
  const double t = state.thresholds.catastrophic;
  if (l.load1 >= t && l.load5 >= t && l.load15 >= t) {
    // Only a load that is rising or steady is judged; a falling one above T changes nothing.
    if (l.load1 >= l.load5 && l.load5 >= l.load15)
      checkAndAlert(state, kHighLoadAlertOid, "HIGH-LOAD", l.load1, t);
    return;
  }
  // Once any load is below T the alert clears here, without the log line that checkAndAlert writes
  // and with texts that carry no percent sign.
  bool& raised = state.alertState[kHighLoadAlertOid];
  if (!raised) return;
  raised = false;
  state.sendTrap({kHighLoadAlertOid, "HIGH-LOAD", fmt::sprintf("%.2f", l.load1),
                  fmt::sprintf("%.2f", t), AlertStatus::Cleared});
}

// A name from the kernel with anything unprintable escaped, so that it cannot break the
// log line.
std::string shownName(std::string_view name) {
  std::string out;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    // Control bytes, DEL, the quote and the backslash become \xNN; bytes from 0x80 up are kept as
    // they are.
    if (u < 0x20 || u == 0x7f || c == '"' || c == '\\')
      out += fmt::format("\\x{:02x}", u);
    else
      out += c;
  }
  return out;
}

std::string quotedName(std::string_view name) {
  return "\"" + shownName(name) + "\"";
}

void trafficRule(CheckState& state, const NetCounters& now, const std::string& oid) {
  auto prev = state.lastNetStats.find(now.name);
  if (prev == state.lastNetStats.end()) {
    // The first sample has nothing to compare with: the counters since boot are no rate.
    state.lastNetStats.emplace(now.name, now);
    return;
  }
  NetCounters before = prev->second;
  // The stored sample is replaced before the checks below, so every early return still leaves this
  // reading as the next cycle's base.
  prev->second = now;
  // Another interface under the name (renamed or created anew): its counters are no
  // continuation of the old one's, only the base for the next cycle.
  if (now.index != 0 && before.index != 0 && now.index != before.index) return;
  if (now.bytesRecv < before.bytesRecv || now.bytesSent < before.bytesSent)
    return;  // the interface was reset; the new counters are the base for the next cycle
  double bytes = static_cast<double>(now.bytesRecv - before.bytesRecv) +
                 static_cast<double>(now.bytesSent - before.bytesSent);
  // Both directions are summed and turned into megabits per second over the cycle interval:
  // 179,000,000 bytes in 10 s give 179e6 * 8 / 1e6 / 10 = 143.2 Mbps.
  double mbps = bytes * 8 / 1'000'000 / static_cast<double>(state.interval);
  bool& raised = state.alertState[oid];
  double limit = state.thresholds.net;
  // A raise needs a rate strictly above the limit and a clear comes at or below it, as in
  // checkAndAlert, but no log line is written.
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

std::string interfaceAlertOid(std::size_t position) {
  return fmt::format(".1.3.6.1.4.1.58213.3.5.{}", position);
}

std::string missingInterfaceText(std::string_view name, const std::vector<NetCounters>& present) {
  // A host with many containers has hundreds of veths: the first few are enough to tell
  // the naming scheme.
  constexpr std::size_t kShown = 8;
  std::string has;
  // At most kShown names are listed; with 10 interfaces the text ends in "and 2 more", and with
  // none it is "none".
  for (std::size_t i = 0; i < present.size() && i < kShown; ++i)
    has += (i ? ", " : "") + shownName(present[i].name);
  if (present.size() > kShown) has += fmt::format(" and {} more", present.size() - kShown);
  if (present.empty()) has = "none";
  return fmt::format(
      "interface {} named by interfaces does not exist on this host (it has {}): its traffic "
      "is not checked",
      quotedName(name), has);
}

void followInterfaces(CheckState& state, const std::vector<NetCounters>& present) {
  std::set<std::string> missing;
  // The missing set is built in full first, so the comparison below with the previous reading's
  // set sees the whole of this reading.
  for (const std::string& name : state.interfaces)
    if (std::ranges::none_of(present, [&](const NetCounters& c) { return c.name == name; }))
      missing.insert(name);
  for (const std::string& name : state.interfaces) {
    const bool isMissing = missing.contains(name);
    // No earlier set means this is the first reading, so only the missing interfaces are told,
    // each with a warning; after that a line is written only when an interface joins or leaves the
    // missing set.
    if (!state.missingInterfaces) {
      if (isMissing) common::logLine("Warning: " + missingInterfaceText(name, present));
    } else if (state.missingInterfaces->contains(name) != isMissing) {
      if (isMissing)
        common::logf(
            "Warning: interface %s no longer exists: its traffic is not checked until "
            "it is back",
            quotedName(name));
      else
        common::logf("Interface %s now exists: its traffic is checked from now on",
                     quotedName(name));
    }
  }
  state.missingInterfaces = std::move(missing);
}

void checkAndAlert(CheckState& state, const std::string& trapOid, const std::string& label,
                   double current, double threshold) {
  common::logf("Threshold %.2f%% for %s, current value %.2f%%", threshold, label, current);
  // operator[] inserts false for an OID not yet seen, so every alert starts cleared.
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
  if (r.interfaces) {
    followInterfaces(state, *r.interfaces);
    // In the kernel's order; interfaces not named in the setting are skipped.
    for (const NetCounters& c : *r.interfaces) {
      // The OID comes from the interface's position in the setting, not in the kernel's list; a
      // name listed twice takes its first position.
      auto it = std::ranges::find(state.interfaces, c.name);
      if (it != state.interfaces.end())
        trafficRule(state, c,
                    interfaceAlertOid(static_cast<std::size_t>(it - state.interfaces.begin())));
    }
  }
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
