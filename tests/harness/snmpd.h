// snmpd as AgentX master inside the sandbox, and the net-snmp manager tools against it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "tests/harness/process.h"

namespace harness {

// Makes /var writable for this scenario alone: an overlay whose upper layer lies in the
// scratch folder (or, where overlays are unavailable, a tmpfs holding the few folders the
// peers use), with tmpfs on /var/log again. Creates /var/agentx. Nothing on the host changes.
void privateVar();

class Snmpd {
 public:
  // Writes the configuration (AgentX master on /var/agentx/master, UDP 127.0.0.1:161,
  // community "public") and starts snmpd; privateVar() must have run.
  Snmpd();
  ~Snmpd();
  Snmpd(const Snmpd&) = delete;
  Snmpd& operator=(const Snmpd&) = delete;

  void start();
  void stop();
  const std::filesystem::path& log() const { return log_; }
  pid_t pid() const { return proc_ ? proc_->pid() : -1; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path log_;
  std::unique_ptr<Process> proc_;
};

// Runs a net-snmp tool ("snmpget", "snmpwalk", ...) with -v2c -c public -On against
// 127.0.0.1 and the given arguments; output and status.
RunResult snmp(const std::string& tool, const std::string& args);

}  // namespace harness
