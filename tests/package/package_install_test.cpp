// The Debian packages installed with dpkg inside the sandbox. /usr, /etc and /var are
// overlays whose upper layers lie in the scenario's scratch space, so dpkg, the maintainer
// scripts and the programs change nothing on the host. systemd does not run in the sandbox
// (/run is empty), so the maintainer scripts enable the units but start nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <iostream>
#include <regex>

#include "tests/harness/pg_server.h"
#include "tests/harness/process.h"
#include "tests/harness/sandbox.h"
#include "tests/harness/snmpd.h"
#include "tests/harness/snmptrapd.h"

namespace {

using namespace harness;
namespace fs = std::filesystem;

constexpr const char* kPrograms[] = {"rowferry", "mibhost", "hostsentry", "callpulse"};
constexpr const char* kUnitDir = "/lib/systemd/system";

// Makes /var, /usr and /etc writable for this scenario alone.
void privateSystem() {
  privateVar();
  ASSERT_TRUE(fs::exists("/var/lib/dpkg/status")) << "/var is not an overlay: no dpkg database";
  for (std::string dir : {"/usr", "/etc"}) {
    std::string layers = "/mnt/.layers" + dir;
    mustSh("mkdir -p " + layers + "/up " + layers +
           "/work && mount -t overlay overlay -o lowerdir=" + dir + ",upperdir=" + layers +
           "/up,workdir=" + layers + "/work " + dir);
  }
}

std::string debs(const std::vector<std::string>& programs) {
  std::string out;
  for (auto& p : programs) out += std::string(" ") + DEB_DIR + "/" + p + "_*_amd64.deb";
  return out;
}

void dpkg(const std::string& args) {
  mustSh("DEBIAN_FRONTEND=noninteractive dpkg " + args + " 2>&1");
}

void installAll() {
  privateSystem();
  dpkg("-i" + debs({std::begin(kPrograms), std::end(kPrograms)}));
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  EXPECT_EQ(st.st_uid, 0u) << p;
  return st.st_mode & 07777;
}

std::string octal(mode_t m) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m));
  return buf;
}

// The command line of the callpulse unit's ExecCondition, as systemd would run it (as root:
// "+", the settings being root's alone).
std::string callpulseCondition() {
  std::smatch m;
  std::string unit = readFile(std::string(kUnitDir) + "/callpulse.service");
  EXPECT_TRUE(
      std::regex_search(unit, m, std::regex("\nExecCondition=\\+?/bin/sh -c '([^'\n]*)'\n")));
  return m[1];
}

TEST(Packages, InstallEveryFileWithItsMode) {
  installAll();
  struct Case {
    const char* path;
    mode_t mode;
  };
  const Case cases[] = {
      {"/usr/sbin/rowferry", 0755},
      {"/usr/sbin/mibhost", 0755},
      {"/usr/sbin/hostsentry", 0755},
      {"/usr/sbin/callpulse", 0755},
      {"/lib/systemd/system/rowferry@.service", 0644},
      {"/lib/systemd/system/mibhost.service", 0644},
      {"/lib/systemd/system/hostsentry.service", 0644},
      {"/lib/systemd/system/callpulse.service", 0644},
      // Settings holding passwords, tokens or the SNMP community: root alone, rowferry's
      // readable by the group its instances run as.
      {"/etc/rowferry", 0750},
      {"/etc/rowferry/example.yaml", 0640},
      {"/etc/callpulse/settings.json", 0600},
      {"/etc/default/tessel", 0600},
      {"/usr/share/doc/hostsentry/examples/tessel", 0644},
      {"/usr/share/doc/mibhost/examples/fieldbook_schema.sql", 0644},
      {"/usr/share/snmp/mibs/TESSEL-MIBHOST-MIB.txt", 0644},
      {"/usr/share/snmp/mibs/TESSEL-HOSTSENTRY-MIB.txt", 0644},
      {"/usr/share/rowferry/example-tables.sql", 0644},
      {"/usr/share/man/man8/rowferry.8.gz", 0644},
      {"/usr/share/man/man8/mibhost.8.gz", 0644},
      {"/usr/share/man/man8/hostsentry.8.gz", 0644},
      {"/usr/share/man/man8/callpulse.8.gz", 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(octal(modeOf(c.path)), octal(c.mode));
  }
  // Where there was no /etc/default/tessel, the sample section was put in place.
  EXPECT_EQ(readFile("/etc/default/tessel"), readFile("/usr/share/doc/hostsentry/examples/tessel"));

  // The services are enabled; the rowferry template has no instance until one is named.
  for (const char* unit : {"mibhost", "hostsentry", "callpulse"})
    EXPECT_TRUE(fs::is_symlink(std::string("/etc/systemd/system/multi-user.target.wants/") + unit +
                               ".service"))
        << unit;
  EXPECT_EQ(sh("ls /etc/systemd/system/multi-user.target.wants | grep rowferry").status, 1);
  // Each maintainer script carries debhelper's snippets once, however often the packages
  // were built in the same tree.
  for (const char* unit : {"mibhost", "hostsentry", "callpulse"})
    EXPECT_EQ(countOf(readFile(std::string("/var/lib/dpkg/info/") + unit + ".postrm"),
                      "deb-systemd-helper purge"),
              1u)
        << unit;

  for (const char* p : kPrograms) {
    SCOPED_TRACE(p);
    // Only the warnings: sh() adds its own 2>&1 after the group.
    auto man = sh(std::string("{ MANWIDTH=80 man --warnings -l /usr/share/man/man8/") + p +
                  ".8.gz 2>&1 >/dev/null; }");
    EXPECT_EQ(man.status, 0);
    EXPECT_EQ(man.output, "");
  }

  // net-snmp finds the modules by name in its default path (the IETF base modules they
  // import are not in Debian's main archive, so the tests' stand-ins come first).
  for (auto [module, name, oid] :
       {std::tuple{"TESSEL-MIBHOST-MIB", "mibhostUptime", ".1.3.6.1.4.1.58213.1.1"},
        std::tuple{"TESSEL-HOSTSENTRY-MIB", "hostsentryAlertLabel",
                   ".1.3.6.1.4.1.58213.5.7000.1"}}) {
    SCOPED_TRACE(module);
    auto t = sh(std::string("{ snmptranslate -M +") + BASE_MIBS + " -m +" + module + " -On " +
                module + "::" + name + " 2>/dev/null; }");
    EXPECT_EQ(t.output, std::string(oid) + "\n");
  }
}

TEST(Packages, UnitsVerifyAndStayHardened) {
  installAll();
  auto verify = sh(std::string("cd / && systemd-analyze verify ") + kUnitDir + "/mibhost.service " +
                   kUnitDir + "/hostsentry.service " + kUnitDir +
                   "/callpulse.service rowferry@example.service 2>&1");
  EXPECT_EQ(verify.status, 0) << verify.output;
  EXPECT_EQ(verify.output, "");

  for (const char* unit :
       {"mibhost.service", "hostsentry.service", "callpulse.service", "rowferry@.service"}) {
    SCOPED_TRACE(unit);
    auto sec = sh(std::string("systemd-analyze security --offline=yes --no-pager ") + kUnitDir +
                  "/" + unit + " 2>&1");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(sec.output, m,
                                  std::regex(R"(Overall exposure level for \S+: (\d+\.\d))")))
        << sec.output;
    std::cout << unit << ": exposure " << m[1] << "\n";
    EXPECT_LE(std::stod(m[1]), 1.5) << sec.output;
  }

  // callpulse is skipped while its settings hold the placeholder digest, and starts once
  // they list a real one.
  std::string condition = callpulseCondition();
  EXPECT_EQ(sh(condition).status, 1);
  std::string line = mustSh("/usr/sbin/callpulse -new-token | sed -n 's/^settings line: //p'");
  line.pop_back();
  writeFile("/etc/callpulse/settings.json",
            R"({"esl_password": "WaveTop", "clients": [)" + line + "]}\n");
  EXPECT_EQ(sh(condition).status, 0);
}

TEST(Packages, RemoveKeepsTheSettingsAndPurgeDeletesThem) {
  privateSystem();
  // An /etc/default/tessel of the host's other programs is neither replaced nor removed.
  const std::string shared = "[OTHER]\nkey = 1\n";
  writeFile("/etc/default/tessel", shared);
  ::chmod("/etc/default/tessel", 0640);
  dpkg("-i" + debs({std::begin(kPrograms), std::end(kPrograms)}));
  EXPECT_EQ(readFile("/etc/default/tessel"), shared);
  EXPECT_EQ(octal(modeOf("/etc/default/tessel")), "0640");

  const char* settings[] = {"/etc/rowferry/example.yaml", "/etc/callpulse/settings.json"};
  dpkg("-r rowferry mibhost hostsentry callpulse");
  for (const char* p : kPrograms) EXPECT_FALSE(fs::exists(std::string("/usr/sbin/") + p)) << p;
  for (const char* f : settings) EXPECT_TRUE(fs::exists(f)) << f;

  dpkg("-P rowferry mibhost hostsentry callpulse");
  for (const char* f : settings) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_FALSE(fs::exists("/etc/systemd/system/multi-user.target.wants/callpulse.service"));
  EXPECT_EQ(readFile("/etc/default/tessel"), shared);
}

TEST(Packages, HostsentrySendsATrapWithTheInstalledSettings) {
  installAll();
  // The sample's defaults send to 127.0.0.1:162 with community meadow; only the disk
  // threshold and the cycle are changed so that a crossing comes at once.
  mustSh(
      "sed -i 's/^max-disk = 80$/max-disk = 0/; s/^interval_seconds = 30$/interval_seconds = 1/' "
      "/etc/default/tessel && grep -q '^max-disk = 0$' /etc/default/tessel");
  SnmpTrapd trapd;
  Process hs({"/usr/sbin/hostsentry"}, ProcessOptions{.stdoutFile = scratch() / "hs.out",
                                                      .stderrFile = scratch() / "hs.err"});
  // Other thresholds of the sample may be crossed too on a busy host (CPU): look for the
  // disk alert among whatever arrives.
  auto diskTrap = [&]() -> std::optional<std::vector<TrapBinding>> {
    for (auto& trap : trapd.traps())
      if (trap.size() == 7 && trap[1].value == ".1.3.6.1.4.1.58213.3.4") return trap;
    return std::nullopt;
  };
  ASSERT_TRUE(waitUntil([&] { return diskTrap().has_value(); }, 20s))
      << readFile(scratch() / "hs.err");
  EXPECT_EQ(diskTrap()->at(2).value, "\"tessel\"");
}

TEST(Packages, MibhostAnswersAGetThroughSnmpd) {
  installAll();
  Snmpd snmpd;
  Process mib({"/usr/sbin/mibhost"}, ProcessOptions{.stderrFile = scratch() / "mibhost.err"});
  RunResult got;
  bool answered = waitUntil(
      [&] {
        got = snmp("snmpget", ".1.3.6.1.4.1.58213.1.10.0");
        return got.output.find("STRING: \"1.2.0\"") != std::string::npos;
      },
      20s);
  EXPECT_TRUE(answered) << got.output << readFile(scratch() / "mibhost.err");
}

TEST(Packages, CallpulseFollowsTheEventSocketWithTheInstalledSettings) {
  installAll();
  fs::create_directories(scratch() / "batches");
  fs::path report = scratch() / "peer.txt";
  Process peer({"/usr/bin/python3", ESL_PEER, "--batches", (scratch() / "batches").string(),
                "--report", report.string()});
  ASSERT_TRUE(waitForText(report, "listening", 10s));
  fs::path out = scratch() / "callpulse.out";
  Process cp({"/usr/sbin/callpulse"}, ProcessOptions{.stdoutFile = out});
  // The sample's event-socket password is the one the scripted softswitch expects.
  ASSERT_TRUE(waitForText(out, "✅ ESL connected, waiting for events", 10s)) << readFile(out);
  EXPECT_TRUE(waitForText(report, "subscription ok", 5s));
  writeFile(scratch() / "batches" / "close", "");
  EXPECT_EQ(cp.wait(10s), 0);
  EXPECT_NE(
      readFile("/var/log/tesselware/softswitch/callpulse/callpulse.log").find("ESL disconnected"),
      std::string::npos);
}

TEST(Packages, RowferryRunsTheExampleAgainstPostgres) {
  installAll();
  PgServer pg;
  pg.createDatabase("fieldbook");
  pg.createDatabase("fieldbook_copy");
  // Only the sample's placeholder password is replaced.
  std::string yaml = readFile("/etc/rowferry/example.yaml");
  for (auto at = yaml.find("\"change me\""); at != std::string::npos;
       at = yaml.find("\"change me\""))
    yaml.replace(at, 11, std::string("\"") + kFerryPassword + "\"");
  writeFile("/etc/rowferry/example.yaml", yaml);

  Process rf({"/usr/sbin/rowferry", "-config", "/etc/rowferry/example.yaml"},
             ProcessOptions{.stderrFile = scratch() / "rowferry.err"});
  fs::path log = "/var/log/tesselware/softswitch/rowferry/example/data-transfer.log";
  EXPECT_TRUE(waitForText(
      log, "🔄 Syncing CONFIGURATION[scada] to DESTINATION[0] (database: fieldbook_copy)...", 20s))
      << (fs::exists(log) ? readFile(log) : readFile(scratch() / "rowferry.err"));
}

}  // namespace
