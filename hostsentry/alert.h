// One crossing of a threshold, as the check cycle finds it and a trap tells it.
#pragma once

#include <cstdint>
#include <string>

namespace hostsentry {

// The trap's status binding.
enum class AlertStatus : std::int32_t { Cleared = 0, Raised = 1 };

struct Alert {
  std::string oid;            // the alert's OID (kCpuAlertOid, ...), the trap's snmpTrapOID.0
  std::string label;          // what was measured: "CPU", "Load-5min", "eth0", "HIGH-LOAD"
  std::string valueText;      // the reading as sent: "91.37%", "0.95", "143.20 Mbps"
  std::string thresholdText;  // the threshold, written as the reading is
  AlertStatus status = AlertStatus::Raised;
  bool operator==(const Alert&) const = default;
};

}  // namespace hostsentry
