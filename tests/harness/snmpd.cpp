/*
 * Gives a scenario a private writable /var and runs snmpd there as AgentX master on loopback.
 * privateVar creates /var/agentx, where snmpd puts its socket, so it must run before any Snmpd.
 * The constructor writes the config into a numbered scratch folder and calls start(). start()
 * blocks until the master answers. stop() ends the process and deletes the socket file.
 */
#include "tests/harness/snmpd.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "tests/harness/sandbox.h"

namespace harness {

void privateVar() {
  mustSh("mkdir -p /mnt/.var/up /mnt/.var/work");
  if (sh("mount -t overlay overlay -o lowerdir=/var,upperdir=/mnt/.var/up,workdir=/mnt/.var/work "
         "/var")
          .status != 0) {
    // When the overlay mount fails, a bare tmpfs replaces /var, so the links and folders the peers
    // expect are recreated by hand.
    mustSh(
        "mount -t tmpfs -o mode=755 tmpfs /var && ln -s /run /var/run && "
        "ln -s /run/lock /var/lock && mkdir -p /var/log /var/lib/snmp /var/lib/postgresql "
        "/var/tmp && chmod 1777 /var/tmp && chown postgres: /var/lib/postgresql");
  }
  // Mounted last, so /var/log is an empty tmpfs whichever branch ran.
  mustSh("mount -t tmpfs -o mode=755 tmpfs /var/log && mkdir -p /var/agentx");
}

Snmpd::Snmpd() {
  // Counts instances within this process, so a second Snmpd gets snmpd-1 instead of reusing
  // snmpd-0's files.
  static int serial = 0;
  dir_ = scratch() / ("snmpd-" + std::to_string(serial++));
  log_ = dir_ / "snmpd.log";
  mustSh("mkdir -p " + dir_.string() + "/persist");
  writeFile(dir_ / "snmpd.conf",
            "master agentx\n"
            "agentXSocket /var/agentx/master\n"
            "rocommunity public 127.0.0.1\n"
            "agentaddress udp:127.0.0.1:161\n");
  start();
}

Snmpd::~Snmpd() {
  stop();
}

void Snmpd::start() {
  ProcessOptions o;
  o.stdoutFile = dir_ / "snmpd.out";
  o.stderrFile = dir_ / "snmpd.out";
  o.env = {"SNMP_PERSISTENT_DIR=" + (dir_ / "persist").string()};
  proc_ = std::make_unique<Process>(
      std::vector<std::string>{"snmpd", "-f", "-C", "-c", (dir_ / "snmpd.conf").string(), "-Lf",
                               log_.string()},
      o);
  // The socket file alone is not enough: a get of sysDescr.0 must also succeed within 10 s.
  bool up = waitUntil(
      [] {
        return std::filesystem::exists("/var/agentx/master") &&
               snmp("snmpget", "1.3.6.1.2.1.1.1.0").status == 0;
      },
      10s);
  // On failure ASSERT_TRUE returns from start() and shows both logs.
  ASSERT_TRUE(up) << readFile(log_) << readFile(dir_ / "snmpd.out");
}

void Snmpd::stop() {
  if (!proc_) return;
  proc_->signal(SIGTERM);
  // If SIGTERM does not end it within 5 s, the empty optional from wait() leads to SIGKILL.
  if (!proc_->wait(5s)) proc_->signal(SIGKILL), proc_->wait(5s);
  proc_.reset();
  // Keeps a later start() from taking a stale socket path for a live master.
  std::filesystem::remove("/var/agentx/master");
}

RunResult snmp(const std::string& tool, const std::string& args) {
  // -t 20 -r 0 means a single try with a 20 s timeout.
  return sh(tool + " -v2c -c public -On -t 20 -r 0 127.0.0.1 " + args);
}

}  // namespace harness
