// The check cycle: one set of host readings compared with the thresholds, with
// edge-triggered alerts (one trap when a metric goes above its threshold, one when it comes
// back, nothing while it stays on one side).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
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

// The traffic alert of the interface at `position` of the interfaces setting:
// .1.3.6.1.4.1.58213.3.5.<position>, so that eth0 and eth1 of the default are .0 and .1.
std::string interfaceAlertOid(std::size_t position);

// What is told of a watched interface this host has not got, naming those it has:
// interface "eth1" named by interfaces does not exist on this host (it has lo, ens3): its
// traffic is not checked
std::string missingInterfaceText(std::string_view name, const std::vector<NetCounters>& present);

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
  // The interfaces whose traffic is checked, in the order of their alert OIDs.
  std::vector<std::string> interfaces{"eth0", "eth1"};
  TrapSender sendTrap;
  std::map<std::string, bool> alertState;           // alert OID -> raised
  std::map<std::string, NetCounters> lastNetStats;  // the watched ones at the previous cycle
  // Watched interfaces the host had not got at the last reading; nothing before the first.
  std::optional<std::set<std::string>> missingInterfaces;
};

// Logs the comparison, then flips the alert and sends its trap when `current` crossed
// `threshold` (raised when strictly above). The flag changes before the trap is sent and
// stays changed whatever the delivery outcome.
void checkAndAlert(CheckState& state, const std::string& trapOid, const std::string& label,
                   double current, double threshold);

// Says which watched interfaces the host has not got, the first time with a warning for
// each, later when one appears or goes away; an interface can come after hostsentry (a
// late driver, a VPN), and a warning at start alone would then mislead.
void followInterfaces(CheckState& state, const std::vector<NetCounters>& present);

// Compares one cycle's readings: CPU, RAM, swap, disk, the three loads, HIGH-LOAD, then the
// traffic of the watched interfaces (followInterfaces first).
void runChecks(CheckState& state, const Readings& readings);

// Takes the readings in cycle order; a reading that fails is logged and left empty.
Readings takeReadings(HostMetrics& metrics);

}  // namespace hostsentry
