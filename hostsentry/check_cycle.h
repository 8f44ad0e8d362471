// The check cycle: one set of host readings compared with the thresholds, with
// edge-triggered alerts (one trap when a metric goes above its threshold, one when it comes
// back, nothing while it stays on one side).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hostsentry/alert.h"
#include "hostsentry/host_metrics.h"

namespace hostsentry {

// Alert OIDs: the keys of the alert state and the snmpTrapOID.0 of the traps.
inline constexpr const char* kCpuAlertOid = ".1.3.6.1.4.1.58213.3.1";
inline constexpr const char* kRamAlertOid = ".1.3.6.1.4.1.58213.3.2";
inline constexpr const char* kSwapAlertOid = ".1.3.6.1.4.1.58213.3.3";
inline constexpr const char* kDiskAlertOid = ".1.3.6.1.4.1.58213.3.4";
inline constexpr const char* kLoad1AlertOid = ".1.3.6.1.4.1.58213.3.7.1";
inline constexpr const char* kLoad5AlertOid = ".1.3.6.1.4.1.58213.3.7.5";
inline constexpr const char* kLoad15AlertOid = ".1.3.6.1.4.1.58213.3.7.15";
inline constexpr const char* kHighLoadAlertOid = ".1.3.6.1.4.1.58213.3.7.99";
inline constexpr const char* kEth0AlertOid = ".1.3.6.1.4.1.58213.3.5.0";
inline constexpr const char* kEth1AlertOid = ".1.3.6.1.4.1.58213.3.5.1";

struct Thresholds {
  double cpu = 80;
  double ram = 80;
  double swap = 80;
  double disk = 80;
  double net = 100;  // megabits per second per interface, both directions together
  double load1 = 0;
  double load5 = 0;
  double load15 = 0;
  double catastrophic = 0;  // HIGH-LOAD
};

// One cycle's readings; a reading that could not be taken is empty and its checks are
// skipped for the cycle.
struct Readings {
  std::optional<double> cpu{};
  std::optional<double> ram{};
  std::optional<double> swap{};
  std::optional<double> disk{};
  std::optional<std::vector<NetCounters>> interfaces{};
  std::optional<LoadAverages> load{};
};

// Sends the trap of one alert.
using TrapSender = std::function<void(const Alert& alert)>;

struct CheckState {
  Thresholds thresholds;
  std::int64_t interval = 30;  // seconds between cycles: the time base of the traffic figure
  TrapSender sendTrap;
  std::map<std::string, bool> alertState;           // alert OID -> raised
  std::map<std::string, NetCounters> lastNetStats;  // eth0 and eth1 at the previous cycle
};

// Logs the comparison, then flips the alert and sends its trap when `current` crossed
// `threshold` (raised when strictly above). The flag changes before the trap is sent and
// stays changed whatever the delivery outcome.
void checkAndAlert(CheckState& state, const std::string& trapOid, const std::string& label,
                   double current, double threshold);

// Compares one cycle's readings: CPU, RAM, swap, disk, the three loads, HIGH-LOAD, then the
// traffic of eth0 and eth1.
void runChecks(CheckState& state, const Readings& readings);

// Takes the readings in cycle order; a reading that fails is logged and left empty.
Readings takeReadings(HostMetrics& metrics);

}  // namespace hostsentry
