/*
 * Runs snmptrapd from its own scratch folder with a config that accepts one community, and reads
 * received traps back from its log. The -F format writes each trap as one TRAP line. traps()
 * reparses the whole log on every call. waitForTraps polls traps(), so each poll rereads the file.
 */
#include "tests/harness/snmptrapd.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/harness/sandbox.h"

namespace harness {

namespace fs = std::filesystem;

SnmpTrapd::SnmpTrapd(SnmpTrapdOptions o) {
  // Pre-increment, so folders are snmptrapd-1, snmptrapd-2, and so on within one process.
  static int instance = 0;
  dir_ = scratch() / ("snmptrapd-" + std::to_string(++instance));
  fs::create_directories(dir_ / "persist");
  log_ = dir_ / "snmptrapd.log";
  writeFile(dir_ / "snmptrapd.conf", "authCommunity log " + o.community + "\n");
  std::vector<std::string> argv = {
      "snmptrapd", "-f",          "-C", "-c",        (dir_ / "snmptrapd.conf").string(),
      "-Lf",       log_.string(), "-F", "TRAP %v\n", "-m",
      o.mibs};
  if (o.numeric) argv.push_back("-On");
  // -M is added only when set, while -m always receives o.mibs.
  if (!o.mibDirs.empty()) argv.insert(argv.end(), {"-M", o.mibDirs});
  argv.push_back(o.listen);
  ProcessOptions po;
  // Its persistent state goes to the scenario, not to /var/lib/snmp.
  po.env = {"SNMP_PERSISTENT_DIR=" + (dir_ / "persist").string()};
  po.stderrFile = dir_ / "stderr";
  process_ = std::make_unique<Process>(argv, po);
  // ADD_FAILURE does not abort: the object still exists, and the test goes on but is marked
  // failed.
  if (!waitForText(log_, "NET-SNMP version", 10s))
    ADD_FAILURE() << "snmptrapd did not start:\n" << readFile(dir_ / "stderr") << readFile(log_);
}

std::vector<std::vector<TrapBinding>> SnmpTrapd::traps() const {
  std::vector<std::vector<TrapBinding>> out;
  std::istringstream in(readFile(log_));
  for (std::string line; std::getline(in, line);) {
    // Lines without the prefix, such as the version banner the constructor waits for, are skipped.
    if (!line.starts_with("TRAP ")) continue;
    std::vector<TrapBinding> trap;
    // substr(5) drops "TRAP "; bindings are split at tabs.
    std::istringstream fields(line.substr(5));
    for (std::string f; std::getline(fields, f, '\t');) {
      TrapBinding b;
      auto eq = f.find(" = ");
      // Without " = ", the whole field becomes the oid and type and value stay empty. For example,
      // ".1.3.6.1.2.1.1.3.0 = Timeticks: (5) 0:00:00.05" yields type "Timeticks" and value "(5)
      // 0:00:00.05".
      b.oid = f.substr(0, eq);
      if (eq != std::string::npos) {
        std::string rest = f.substr(eq + 3);
        auto colon = rest.find(": ");
        b.type = rest.substr(0, colon);
        // Only the first ": " splits, so a value containing ": " keeps it.
        if (colon != std::string::npos) b.value = rest.substr(colon + 2);
      }
      trap.push_back(b);
    }
    out.push_back(trap);
  }
  return out;
}

bool SnmpTrapd::waitForTraps(std::size_t n, std::chrono::milliseconds timeout) const {
  return waitUntil([&] { return traps().size() >= n; }, timeout);
}

}  // namespace harness
