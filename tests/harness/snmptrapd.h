// snmptrapd (net-snmp) as the SNMP manager of a scenario, writing every trap it accepts
// into its log file as one line: "TRAP " and the bindings, tab-separated, each as
// "<numeric OID> = <TYPE>: <value>".
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/harness/process.h"

namespace harness {

struct SnmpTrapdOptions {
  std::string listen = "udp:127.0.0.1:162";
  std::string community = "meadow";  // the only community it accepts
  std::string mibDirs;               // -M, empty: none added
  std::string mibs;                  // -m, empty: load no MIB modules (numeric names)
  bool numeric = true;               // -On
};

// One received binding, split at " = " and ": ".
struct TrapBinding {
  std::string oid;
  std::string type;   // "Timeticks", "OID", "STRING", "INTEGER", ...
  std::string value;  // as snmptrapd prints it (strings keep their quotes)
};

class SnmpTrapd {
 public:
  // Starts it and waits until it listens.
  explicit SnmpTrapd(SnmpTrapdOptions options = {});

  // Every trap received so far, in order.
  std::vector<std::vector<TrapBinding>> traps() const;
  // Waits until at least `n` traps arrived.
  bool waitForTraps(std::size_t n, std::chrono::milliseconds timeout) const;
  const std::filesystem::path& logFile() const { return log_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path log_;
  std::unique_ptr<Process> process_;
};

}  // namespace harness
