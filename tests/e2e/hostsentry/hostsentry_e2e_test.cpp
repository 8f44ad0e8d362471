// hostsentry against a real snmptrapd, each scenario in its own sandbox. The settings file
// lives on a tmpfs over /etc/default; where a scenario needs exact figures, the kernel's
// /proc/stat, /proc/meminfo or /proc/loadavg are replaced inside the sandbox by bind mounts
// of files the test rewrites between cycles; traffic runs over veth pairs named eth0/eth1.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <regex>
#include <thread>

#include "tests/harness/inbound_drop.h"
#include "tests/harness/notify_socket.h"
#include "tests/harness/process.h"
#include "tests/harness/sandbox.h"
#include "tests/harness/snmptrapd.h"

namespace {

using namespace harness;
namespace fs = std::filesystem;

constexpr const char* kCpu = ".1.3.6.1.4.1.58213.3.1";
constexpr const char* kRam = ".1.3.6.1.4.1.58213.3.2";
constexpr const char* kDisk = ".1.3.6.1.4.1.58213.3.4";
constexpr const char* kLoad15 = ".1.3.6.1.4.1.58213.3.7.15";
constexpr const char* kHighLoad = ".1.3.6.1.4.1.58213.3.7.99";
constexpr const char* kEth0 = ".1.3.6.1.4.1.58213.3.5.0";
constexpr const char* kEth1 = ".1.3.6.1.4.1.58213.3.5.1";

// Quiet thresholds for the figures a scenario does not look at: percentages never go
// above 100, and loads are kept at 0 unless the scenario sets them.
constexpr const char* kQuiet =
    "interval_seconds = 1\n"
    "max-cpu = 100\n"
    "max-ram = 100\n"
    "max-swap = 100\n"
    "max-disk = 100\n";

void writeSettings(const std::string& text) {
  if (!fs::exists("/etc/default/.tessel-test")) {
    // The scenario's own /etc/default; the host's is never touched.
    ASSERT_EQ(::mount("tmpfs", "/etc/default", "tmpfs", 0, "mode=755"), 0);
    writeFile("/etc/default/.tessel-test", "");
  }
  writeFile("/etc/default/tessel", text);
}

// Replaces /proc/<name> inside the sandbox; later calls rewrite the same file in place.
void fakeProc(const std::string& name, const std::string& text) {
  fs::path file = scratch() / ("proc-" + fs::path(name).filename().string());
  bool first = !fs::exists(file);
  writeFile(file, text);
  if (first) {
    ASSERT_EQ(::mount(file.c_str(), ("/proc/" + name).c_str(), nullptr, MS_BIND, nullptr), 0)
        << name;
  }
}

std::string loadavg(const char* loads) {
  return std::string(loads) + " 1/100 4242\n";
}

// Four processors, so the default load thresholds are 3.0, 2.0, 1.2 and 1.2, and a CPU
// figure that the test controls: busy and idle jiffies since the previous cycle.
std::string procStat(std::uint64_t busy, std::uint64_t idle) {
  std::string cpu =
      "cpu  " + std::to_string(busy) + " 0 0 " + std::to_string(idle) + " 0 0 0 0 0 0\n";
  for (int i = 0; i < 4; ++i) cpu += "cpu" + std::to_string(i) + " 1 0 0 1 0 0 0 0 0 0\n";
  return cpu + "intr 0\nctxt 0\nbtime 0\n";
}

std::string meminfo(int totalKb, int freeKb) {
  return "MemTotal: " + std::to_string(totalKb) + " kB\nMemFree: " + std::to_string(freeKb) +
         " kB\nBuffers: 0 kB\nCached: 0 kB\nSReclaimable: 0 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n";
}

struct Hostsentry {
  Process process;
  fs::path out = scratch() / "hostsentry.out";
  fs::path err = scratch() / "hostsentry.err";

  explicit Hostsentry(std::vector<std::string> args = {}, std::vector<std::string> env = {})
      : process(withProgram(std::move(args)),
                ProcessOptions{.env = std::move(env),
                               .stdoutFile = scratch() / "hostsentry.out",
                               .stderrFile = scratch() / "hostsentry.err"}) {}
  static std::vector<std::string> withProgram(std::vector<std::string> args) {
    args.insert(args.begin(), HOSTSENTRY_BIN);
    return args;
  }
  std::string stdoutText() const { return readFile(out); }
  std::string log() const { return readFile(err); }
  bool waitForLog(std::string_view text, std::chrono::milliseconds t, std::size_t times = 1) {
    return waitForText(err, text, t, times);
  }
};

// Traps whose snmpTrapOID.0 is `oid`.
std::vector<std::vector<TrapBinding>> trapsFor(const SnmpTrapd& trapd, const std::string& oid) {
  std::vector<std::vector<TrapBinding>> out;
  for (auto& t : trapd.traps())
    if (t.size() > 1 && t[1].value == oid) out.push_back(t);
  return out;
}

bool waitForTrapsFor(const SnmpTrapd& trapd, const std::string& oid, std::size_t n) {
  return waitUntil([&] { return trapsFor(trapd, oid).size() >= n; }, 20s);
}

// Label, value, threshold and status of a trap, as snmptrapd printed them.
std::vector<std::string> texts(const std::vector<TrapBinding>& t) {
  EXPECT_EQ(t.size(), 7u);
  if (t.size() != 7) return {};
  return {t[3].value, t[4].value, t[5].value, t[6].value};
}

TEST(HostsentryTraps, ACrossingSendsOneTrapWithTheSevenBindings) {
  SnmpTrapd trapd;
  writeSettings(std::string("[HOSTSENTRY]\n") + kQuiet +
                "max-disk = 0\n"  // the root file system is always above 0 % used
                "device_id = edge-7\n");
  fakeProc("loadavg", loadavg("0.00 0.00 0.00"));
  std::uint32_t before = static_cast<std::uint32_t>(std::time(nullptr));
  Hostsentry hs;
  ASSERT_TRUE(waitForTrapsFor(trapd, kDisk, 1)) << hs.log();
  std::uint32_t after = static_cast<std::uint32_t>(std::time(nullptr));

  auto t = trapd.traps().at(0);
  ASSERT_EQ(t.size(), 7u);
  const std::pair<const char*, const char*> names[] = {
      {".1.3.6.1.2.1.1.3.0", "Timeticks"},        {".1.3.6.1.6.3.1.1.4.1.0", "OID"},
      {".1.3.6.1.4.1.58213.5.8000.1", "STRING"},  {".1.3.6.1.4.1.58213.5.7000.1", "STRING"},
      {".1.3.6.1.4.1.58213.5.7000.2", "STRING"},  {".1.3.6.1.4.1.58213.5.7000.3", "STRING"},
      {".1.3.6.1.4.1.58213.5.7000.4", "INTEGER"},
  };
  for (std::size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(t[i].oid, names[i].first);
    EXPECT_EQ(t[i].type, names[i].second);
  }
  // Binding 1 is the wall clock in seconds, shown as "(ticks) d:hh:mm:ss.cc".
  std::smatch m;
  ASSERT_TRUE(std::regex_search(t[0].value, m, std::regex(R"(^\((\d+)\))"))) << t[0].value;
  std::uint32_t ticks = static_cast<std::uint32_t>(std::stoul(m[1]));
  EXPECT_GE(ticks, before);
  EXPECT_LE(ticks, after);
  EXPECT_EQ(t[1].value, kDisk);
  EXPECT_EQ(t[2].value, "\"edge-7\"");
  EXPECT_EQ(t[3].value, "\"Disk\"");
  ASSERT_TRUE(std::regex_match(t[4].value, m, std::regex(R"re("(\d+\.\d\d%)")re"))) << t[4].value;
  std::string value = m[1];
  EXPECT_EQ(t[5].value, "\"0.00%\"");
  EXPECT_EQ(t[6].value, "1");

  // Staying above sends nothing more, while every cycle logs its comparison.
  ASSERT_TRUE(hs.waitForLog("Threshold 0.00% for Disk, current value ", 10s, 4)) << hs.log();
  EXPECT_EQ(trapd.traps().size(), 1u);
  EXPECT_EQ(hs.stdoutText(),
            "SNMP trap sent for .1.3.6.1.4.1.58213.3.4: status=1 (" + value + ")\n");
  // Log lines carry the local date and time and no source location.
  std::string log = hs.log();
  EXPECT_TRUE(std::regex_search(
      log,
      std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d System has \d+ CPU cores\. Load )"
                 R"(thresholds: 1min=\d+\.\d, 5min=\d+\.\d, 15min=\d+\.\d, catastrophic=\d+\.\d\n)"
                 R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Connected to SNMP manager\n)")))
      << log;
}

TEST(HostsentryTraps, RaiseStayAndClearFollowTheFigure) {
  SnmpTrapd trapd;
  writeSettings(std::string("[HOSTSENTRY]\n") + kQuiet + "max-ram = 80\nmax-cpu = 50\n");
  fakeProc("loadavg", loadavg("0.00 0.00 0.00"));
  fakeProc("stat", procStat(1000, 1000));
  fakeProc("meminfo", meminfo(10000, 863));  // 91.37 % used
  Hostsentry hs;
  ASSERT_TRUE(waitForTrapsFor(trapd, kRam, 1)) << hs.log();
  EXPECT_TRUE(
      hs.waitForLog("System has 4 CPU cores. Load thresholds: 1min=3.0, 5min=2.0, "
                    "15min=1.2, catastrophic=1.2\n",
                    1s));
  ASSERT_TRUE(hs.waitForLog("Threshold 80.00% for RAM, current value 91.37%", 10s, 3));
  fakeProc("meminfo", meminfo(10000, 5000));  // 50 %
  // CPU: 60 busy of 100 jiffies since the previous cycle, above 50.
  fakeProc("stat", procStat(1060, 1040));
  ASSERT_TRUE(waitForTrapsFor(trapd, kRam, 2)) << hs.log();
  ASSERT_TRUE(waitForTrapsFor(trapd, kCpu, 1)) << hs.log();

  auto ram = trapsFor(trapd, kRam);
  EXPECT_EQ(texts(ram[0]), (std::vector<std::string>{"\"RAM\"", "\"91.37%\"", "\"80.00%\"", "1"}));
  EXPECT_EQ(texts(ram[1]), (std::vector<std::string>{"\"RAM\"", "\"50.00%\"", "\"80.00%\"", "0"}));
  EXPECT_EQ(texts(trapsFor(trapd, kCpu)[0]),
            (std::vector<std::string>{"\"CPU\"", "\"60.00%\"", "\"50.00%\"", "1"}));
  std::string out = hs.stdoutText();
  EXPECT_NE(out.find("SNMP trap sent for .1.3.6.1.4.1.58213.3.2: status=1 (91.37%)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("SNMP trap sent for .1.3.6.1.4.1.58213.3.2: status=0 (50.00%)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("SNMP trap sent for .1.3.6.1.4.1.58213.3.1: status=1 (60.00%)\n"),
            std::string::npos)
      << out;
}

// The first CPU figure spans at least a second from start-up, not the few milliseconds
// before the first cycle, which on a busy host read as 100 %.
TEST(HostsentryTraps, TheFirstCpuFigureSpansAtLeastASecond) {
  SnmpTrapd trapd;
  writeSettings(std::string("[HOSTSENTRY]\n") + kQuiet);
  fakeProc("loadavg", loadavg("0.00 0.00 0.00"));
  fakeProc("stat", procStat(1000, 1000));
  Hostsentry hs;
  ASSERT_TRUE(hs.waitForLog("Connected to SNMP manager", 5s)) << hs.log();
  // Half of the time since start-up busy.
  fakeProc("stat", procStat(1100, 1100));
  ASSERT_TRUE(hs.waitForLog("for CPU, current value", 5s)) << hs.log();
  std::string log = hs.log();
  std::size_t at = log.find("for CPU, current value ");
  EXPECT_EQ(log.substr(at, log.find('\n', at) - at), "for CPU, current value 50.00%") << log;
}

TEST(HostsentryTraps, HighLoadRaisesWithPercentSignsAndClearsWithout) {
  SnmpTrapd trapd;
  // 1- and 5-minute thresholds far away (capped at 8), 15-minute (and HIGH-LOAD) at 1.2.
  writeSettings(std::string("[HOSTSENTRY]\n") + kQuiet +
                "max-load-1min-percent = 1000\nmax-load-5min-percent = 1000\n");
  fakeProc("stat", procStat(0, 0));
  fakeProc("loadavg", loadavg("3.00 2.50 2.00"));
  Hostsentry hs;
  ASSERT_TRUE(waitForTrapsFor(trapd, kHighLoad, 1)) << hs.log();
  ASSERT_TRUE(hs.waitForLog("Threshold 1.20% for HIGH-LOAD, current value 3.00%", 5s));
  // All above 1.2 but falling: HIGH-LOAD stays raised.
  fakeProc("loadavg", loadavg("2.00 2.50 2.20"));
  ASSERT_TRUE(hs.waitForLog("current value 2.20%", 10s, 2));
  fakeProc("loadavg", loadavg("1.00 2.00 2.10"));
  ASSERT_TRUE(waitForTrapsFor(trapd, kHighLoad, 2)) << hs.log();

  auto high = trapsFor(trapd, kHighLoad);
  EXPECT_EQ(texts(high[0]),
            (std::vector<std::string>{"\"HIGH-LOAD\"", "\"3.00%\"", "\"1.20%\"", "1"}));
  EXPECT_EQ(texts(high[1]),
            (std::vector<std::string>{"\"HIGH-LOAD\"", "\"1.00\"", "\"1.20\"", "0"}));
  auto load15 = trapsFor(trapd, kLoad15);
  ASSERT_EQ(load15.size(), 1u);
  EXPECT_EQ(texts(load15[0]),
            (std::vector<std::string>{"\"Load-15min\"", "\"2.00%\"", "\"1.20%\"", "1"}));
  EXPECT_EQ(hs.log().find("Threshold 1.20% for HIGH-LOAD, current value 2.00%"), std::string::npos);
}

class VethPairs {
 public:
  VethPairs() {
    mustSh("ip netns add far");
    for (int i = 0; i < 2; ++i) {
      std::string n = std::to_string(i);
      mustSh("ip link add eth" + n + " type veth peer name peer" + n);
      mustSh("ip link set peer" + n + " netns far");
      mustSh("ip addr add 192.0.2." + std::to_string(1 + 4 * i) + "/30 dev eth" + n);
      mustSh("ip netns exec far ip addr add 192.0.2." + std::to_string(2 + 4 * i) + "/30 dev peer" +
             n);
      mustSh("ip link set eth" + n + " up");
      mustSh("ip netns exec far ip link set peer" + n + " up");
    }
  }
  ~VethPairs() { sh("ip netns delete far"); }
};

TEST(HostsentryTraps, TrafficOnEth0AboveTheLimitRaisesItsAlert) {
  VethPairs veth;
  SnmpTrapd trapd;
  writeSettings(std::string("[HOSTSENTRY]\n") + kQuiet + "max-network-mbps = 0.5\n");
  fakeProc("loadavg", loadavg("0.00 0.00 0.00"));
  Hostsentry hs;
  ASSERT_TRUE(hs.waitForLog("Threshold 100.00% for Disk", 5s, 2)) << hs.log();
  // 3 MB out of eth0 in a fraction of a second: well above 0.5 Mbps for that cycle.
  mustSh(
      "/usr/bin/python3 -c 'import socket\n"
      "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
      "for _ in range(3000): s.sendto(bytes(1000), (\"192.0.2.2\", 9))'");
  ASSERT_TRUE(waitForTrapsFor(trapd, kEth0, 2)) << hs.log();  // raised, then cleared

  auto eth0 = trapsFor(trapd, kEth0);
  std::smatch m;
  auto up = texts(eth0[0]);
  ASSERT_EQ(up.size(), 4u);
  EXPECT_EQ(up[0], "\"eth0\"");
  ASSERT_TRUE(std::regex_match(up[1], m, std::regex(R"re("(\d+\.\d\d) Mbps")re"))) << up[1];
  EXPECT_GT(std::stod(m[1]), 0.5);
  EXPECT_EQ(up[2], "\"0.50 Mbps\"");
  EXPECT_EQ(up[3], "1");
  auto down = texts(eth0[1]);
  ASSERT_EQ(down.size(), 4u);
  EXPECT_EQ(down[2], "\"0.50 Mbps\"");
  EXPECT_EQ(down[3], "0");
  EXPECT_TRUE(trapsFor(trapd, kEth1).empty());
}

// eth1 is renamed eth0 after eth0 went away: its counters (3 MB sent before the start) are
// another interface's, not a jump of the old eth0, and raise nothing.
TEST(HostsentryTraps, AnInterfaceRenamedToARemovedOnesNameRaisesNothing) {
  VethPairs veth;
  mustSh(
      "/usr/bin/python3 -c 'import socket, time\n"
      "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
      "s.sendto(bytes(1), (\"192.0.2.6\", 9)); time.sleep(0.2)\n"  // past neighbour discovery
      "for _ in range(3000): s.sendto(bytes(1000), (\"192.0.2.6\", 9))'");
  SnmpTrapd trapd;
  writeSettings(std::string("[HOSTSENTRY]\n") + kQuiet + "max-disk = 0\nmax-network-mbps = 0.5\n");
  fakeProc("loadavg", loadavg("0.00 0.00 0.00"));
  Hostsentry hs;
  ASSERT_TRUE(hs.waitForLog("Threshold 0.00% for Disk", 10s, 2)) << hs.log();
  mustSh(
      "ip link delete eth0 && ip link set eth1 down && ip link set eth1 name eth0 && "
      "ip link set eth0 up");
  ASSERT_TRUE(hs.waitForLog("Threshold 0.00% for Disk", 10s, 5)) << hs.log();
  EXPECT_TRUE(trapsFor(trapd, kEth0).empty()) << hs.stdoutText();
  EXPECT_TRUE(trapsFor(trapd, kEth1).empty()) << hs.stdoutText();
  EXPECT_EQ(trapsFor(trapd, kDisk).size(), 1u);  // the manager did hear from it
}

// The log lines of one undeliverable trap with `attempts` attempts, each refused.
std::vector<std::string> refusedLines(int attempts) {
  std::string refused = "write to 127.0.0.1:162: Connection refused";
  std::vector<std::string> lines;
  for (int i = 1; i <= attempts; ++i) {
    lines.push_back("Trap send failed (attempt " + std::to_string(i) + "/" +
                    std::to_string(attempts) + "): " + refused);
    lines.push_back("SNMP connection might be stale, attempting reconnection...");
    lines.push_back("Connected to SNMP manager");
    lines.push_back("Reconnected to SNMP manager");
  }
  lines.push_back(
      "Failed to send SNMP trap for .1.3.6.1.4.1.58213.3.4: trap sending failed after "
      "retries: " +
      refused);
  return lines;
}

// What a start says of the default's interfaces in a sandbox, which has none but lo.
const std::string kNoEthHere[] = {
    R"(Warning: interface "eth0" named by interfaces does not exist on this host (it has lo): its traffic is not checked)",
    R"(Warning: interface "eth1" named by interfaces does not exist on this host (it has lo): its traffic is not checked)",
};

// The log without date prefixes, without the per-cycle comparison lines and without the
// start's lines about the sandbox's interfaces.
std::vector<std::string> eventLines(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.size() > 20) line = line.substr(20);
    if (line.starts_with("Threshold ") || line.starts_with("System has ")) continue;
    if (std::ranges::find(kNoEthHere, line) != std::end(kNoEthHere)) continue;
    out.push_back(line);
  }
  return out;
}

// A host whose interfaces are named otherwise: the setting names them, their traffic is
// checked under the OIDs of their places in it, and a named interface the host has not got
// is said by -check and at start, and again when it comes and when it goes.
TEST(HostsentryTraps, InterfacesNamedOtherwiseAreCheckedWhenTheSettingNamesThem) {
  mustSh(
      "ip netns add far && ip link add ens3 type veth peer name peer3 && "
      "ip link set peer3 netns far && ip addr add 192.0.2.1/30 dev ens3 && "
      "ip netns exec far ip addr add 192.0.2.2/30 dev peer3 && ip link set ens3 up && "
      "ip netns exec far ip link set peer3 up");
  struct Far {
    ~Far() { sh("ip netns delete far"); }
  } far;
  SnmpTrapd trapd;
  writeSettings(std::string("[HOSTSENTRY]\n") + kQuiet + "max-network-mbps = 0.5\n");
  const std::string hasLoEns3 = "(it has lo, ens3): its traffic is not checked";
  auto check = sh(std::string(HOSTSENTRY_BIN) + " -check");
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(check.output.find("  interfaces = eth0, eth1\n"), std::string::npos) << check.output;
  EXPECT_NE(check.output.find("  - interface \"eth1\" named by interfaces does not exist on this "
                              "host " +
                              hasLoEns3 + "\n"),
            std::string::npos)
      << check.output;

  writeSettings(std::string("[HOSTSENTRY]\n") + kQuiet +
                "max-network-mbps = 0.5\ninterfaces = eth9, ens3\n");
  check = sh(std::string(HOSTSENTRY_BIN) + " -check");
  EXPECT_EQ(check.status, 1);
  EXPECT_TRUE(check.output.ends_with(
      "problems:\n  - interface \"eth9\" named by interfaces does not exist on this host " +
      hasLoEns3 + "\n1 problem found\n"))
      << check.output;

  fakeProc("loadavg", loadavg("0.00 0.00 0.00"));
  Hostsentry hs;
  ASSERT_TRUE(hs.waitForLog("Threshold 100.00% for Disk", 5s, 2)) << hs.log();
  EXPECT_EQ(eventLines(hs.log()),
            (std::vector<std::string>{
                "Connected to SNMP manager",
                "Warning: interface \"eth9\" named by interfaces does not exist on this host " +
                    hasLoEns3}));
  mustSh(
      "/usr/bin/python3 -c 'import socket\n"
      "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
      "for _ in range(3000): s.sendto(bytes(1000), (\"192.0.2.2\", 9))'");
  const std::string ens3Oid = ".1.3.6.1.4.1.58213.3.5.1";       // second in the setting
  ASSERT_TRUE(waitForTrapsFor(trapd, ens3Oid, 2)) << hs.log();  // raised, then cleared
  auto up = texts(trapsFor(trapd, ens3Oid)[0]);
  ASSERT_EQ(up.size(), 4u);
  EXPECT_EQ(up[0], "\"ens3\"");
  EXPECT_EQ(up[3], "1");

  mustSh("ip link add eth9 type veth peer name peer9");
  ASSERT_TRUE(
      hs.waitForLog("Interface \"eth9\" now exists: its traffic is checked from now on", 5s))
      << hs.log();
  mustSh("ip link delete ens3");
  ASSERT_TRUE(
      hs.waitForLog("Warning: interface \"ens3\" no longer exists: its traffic is not "
                    "checked until it is back",
                    5s))
      << hs.log();
}

void expectRefusedDelivery(int maxRetries) {
  writeSettings(std::string("[HOSTSENTRY]\n") + kQuiet +
                "max-disk = 0\nmax_retries = " + std::to_string(maxRetries) + "\n");
  fakeProc("loadavg", loadavg("0.00 0.00 0.00"));
  auto start = std::chrono::steady_clock::now();
  Hostsentry hs;
  ASSERT_TRUE(hs.waitForLog("Failed to send SNMP trap", 30s)) << hs.log();
  auto took = std::chrono::steady_clock::now() - start;
  // Pauses of 2 s, 4 s, ... after the attempts.
  EXPECT_GE(took, std::chrono::seconds(maxRetries * (maxRetries + 1)) - 500ms);
  std::vector<std::string> want = {"Connected to SNMP manager"};
  for (auto& l : refusedLines(maxRetries)) want.push_back(l);
  EXPECT_EQ(eventLines(hs.log()), want);
  EXPECT_EQ(hs.stdoutText(), "");
}

TEST(HostsentryDelivery, NoManagerListeningRetriesThenGivesUp) {
  expectRefusedDelivery(2);
}

TEST(HostsentryDelivery, OneAttemptWithMaxRetriesOne) {
  expectRefusedDelivery(1);
}

TEST(HostsentryDelivery, NoAttemptWithMaxRetriesZero) {
  SnmpTrapd trapd;
  writeSettings(std::string("[HOSTSENTRY]\n") + kQuiet + "max-disk = 0\nmax_retries = 0\n");
  fakeProc("loadavg", loadavg("0.00 0.00 0.00"));
  Hostsentry hs;
  ASSERT_TRUE(hs.waitForLog("Failed to send SNMP trap", 10s)) << hs.log();
  ASSERT_TRUE(hs.waitForLog("Threshold 0.00% for Disk", 10s, 3)) << hs.log();
  EXPECT_EQ(eventLines(hs.log()),
            (std::vector<std::string>{"Connected to SNMP manager",
                                      "Failed to send SNMP trap for .1.3.6.1.4.1.58213.3.4: trap "
                                      "sending failed after retries: <nil>"}));
  EXPECT_TRUE(trapd.traps().empty());
}

// A manager named by a host name with an IPv6 and an IPv4 address, listening on IPv4 only
// (snmptrapd's default): the resolver gives ::1 first, which refuses the trap, and the
// reconnection moves on to 127.0.0.1.
TEST(HostsentryDelivery, ARefusedAddressOfTheNameGivesWayToTheNext) {
  if (sh("/usr/bin/python3 -c 'import socket; socket.socket(socket.AF_INET6, "
         "socket.SOCK_DGRAM).bind((\"::1\", 0))'")
          .status != 0)
    GTEST_SKIP() << "no IPv6 loopback here";
  fs::path hosts = scratch() / "hosts";
  writeFile(hosts, "::1 manager.test\n127.0.0.1 manager.test\n");
  ASSERT_EQ(::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
  SnmpTrapd trapd;
  writeSettings(std::string("[HOSTSENTRY]\n") + kQuiet +
                "max-disk = 0\nmax_retries = 3\ntarget = manager.test\n");
  fakeProc("loadavg", loadavg("0.00 0.00 0.00"));
  Hostsentry hs;
  ASSERT_TRUE(waitForTrapsFor(trapd, kDisk, 1)) << hs.log();
  EXPECT_EQ(eventLines(hs.log()),
            (std::vector<std::string>{
                "Connected to SNMP manager at [::1]:162",
                "Trap send failed (attempt 1/3): write to [::1]:162: Connection refused",
                "SNMP connection might be stale, attempting reconnection...",
                "Connected to SNMP manager at 127.0.0.1:162",
                "Reconnected to SNMP manager",
            }));
  EXPECT_TRUE(hs.waitForLog("Threshold 0.00% for Disk", 5s, 2));
  EXPECT_EQ(hs.stdoutText().rfind("SNMP trap sent for .1.3.6.1.4.1.58213.3.4: status=1 (", 0), 0u);
}

SnmpTrapdOptions listeningOn(std::string listen) {
  SnmpTrapdOptions o;
  o.listen = std::move(listen);
  return o;
}

// The manager's name moves to another address while hostsentry runs, and the old address
// drops traffic without a word (no ICMP answer, so no send fails): the next trap goes to
// the new address all the same, without a restart.
TEST(HostsentryDelivery, TrapsFollowTheManagersNameToItsNewAddress) {
  fs::path hosts = scratch() / "hosts";
  writeFile(hosts, "127.0.0.3 manager.test\n");
  ASSERT_EQ(::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
  SnmpTrapd before(listeningOn("udp:127.0.0.3:162"));
  SnmpTrapd after(listeningOn("udp:127.0.0.2:162"));
  writeSettings(std::string("[HOSTSENTRY]\n") + kQuiet +
                "max-disk = 0\nmax-ram = 80\ntarget = manager.test\n");
  fakeProc("loadavg", loadavg("0.00 0.00 0.00"));
  fakeProc("meminfo", meminfo(10000, 5000));
  Hostsentry hs;
  ASSERT_TRUE(waitForTrapsFor(before, kDisk, 1)) << hs.log();

  // Dropped on the way in: a drop on the way out would fail the send (EPERM) and give the
  // move away.
  InboundDrop oldAddress("ip daddr 127.0.0.3");
  writeFile(hosts, "127.0.0.2 manager.test\n");
  fakeProc("meminfo", meminfo(10000, 863));  // RAM 91.37 %: the next trap
  ASSERT_TRUE(waitForTrapsFor(after, kRam, 1)) << hs.log();
  EXPECT_EQ(texts(trapsFor(after, kRam)[0]),
            (std::vector<std::string>{"\"RAM\"", "\"91.37%\"", "\"80.00%\"", "1"}));
  EXPECT_TRUE(trapsFor(before, kRam).empty());
  auto events = eventLines(hs.log());
  EXPECT_NE(std::ranges::find(events,
                              "SNMP manager manager.test has moved to 127.0.0.2:162 (was "
                              "127.0.0.3:162), reconnecting"),
            events.end())
      << hs.log();
  EXPECT_EQ(hs.log().find("Trap send failed"), std::string::npos) << hs.log();
}

TEST(HostsentryMib, SnmptrapdNamesTheAlertAndItsObjects) {
  SnmpTrapd trapd(
      {.mibDirs = std::string("+") + MIB_DIRS, .mibs = "TESSEL-HOSTSENTRY-MIB", .numeric = false});
  writeSettings(std::string("[HOSTSENTRY]\n") + kQuiet + "max-disk = 0\n");
  fakeProc("loadavg", loadavg("0.00 0.00 0.00"));
  Hostsentry hs;
  ASSERT_TRUE(trapd.waitForTraps(1, 20s)) << hs.log() << readFile(trapd.logFile());
  auto t = trapd.traps().at(0);
  ASSERT_EQ(t.size(), 7u) << readFile(trapd.logFile());
  EXPECT_EQ(t[1].value, "TESSEL-HOSTSENTRY-MIB::hostsentryDiskAlert");
  EXPECT_EQ(t[2].oid, "TESSEL-HOSTSENTRY-MIB::hostsentryDeviceId");
  EXPECT_EQ(t[3].oid, "TESSEL-HOSTSENTRY-MIB::hostsentryAlertLabel");
  EXPECT_EQ(t[4].oid, "TESSEL-HOSTSENTRY-MIB::hostsentryAlertValue");
  EXPECT_EQ(t[5].oid, "TESSEL-HOSTSENTRY-MIB::hostsentryAlertThreshold");
  EXPECT_EQ(t[6].oid, "TESSEL-HOSTSENTRY-MIB::hostsentryAlertStatus");
  EXPECT_EQ(t[6].value, "raised(1)");
}

TEST(HostsentryStartup, RefusesAMissingFileANonPositiveIntervalAndAnUnusableTarget) {
  writeSettings("");
  fs::remove("/etc/default/tessel");
  struct Case {
    const char* settings;  // nullptr: no file
    const char* line;
  };
  const Case cases[] = {
      {nullptr, "Failed to load config: open /etc/default/tessel: No such file or directory\n"},
      {"[HOSTSENTRY\n",
       "Failed to load config: /etc/default/tessel: invalid INI syntax on line 1\n"},
      {"[HOSTSENTRY]\ninterval_seconds = 0\n",
       "Invalid interval_seconds 0 in /etc/default/tessel: the pause between checks must be at "
       "least 1 second\n"},
      // The text -check gives for the same target.
      {"[HOSTSENTRY]\ntarget = [::1]:1162\n",
       "target \"[::1]:1162\" holds a port, which is its own setting: write target = ::1 and "
       "port = 1162\n"},
      {"[HOSTSENTRY]\ntarget = [::1]\n", "target \"[::1]\" is in brackets: write target = ::1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    if (c.settings) writeSettings(c.settings);
    fs::remove(scratch() / "hostsentry.err");
    Hostsentry hs;
    EXPECT_EQ(hs.process.wait(10s), 1);
    std::string log = hs.log();
    EXPECT_TRUE(std::regex_match(log, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*\n))")))
        << log;
    EXPECT_EQ(log.substr(std::min<std::size_t>(20, log.size())), c.line);
    EXPECT_EQ(hs.stdoutText(), "");
  }
}

// -h, -version and -check answer and exit without sending anything, even with settings that
// would raise an alert at the first cycle.
TEST(HostsentryCommandLine, HelpVersionAndCheckSendNothing) {
  SnmpTrapd trapd;
  writeSettings(
      std::string("[HOSTSENTRY]\n") + kQuiet +
      "max-disk = 0\nmax_cpu = 1\ncommunity = s3cret\n[hostsentry]\n[MIBHOST]\nfoo = 1\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* stdoutPattern;  // the whole of standard output
  };
  const Case cases[] = {
      {{"-h"},
       0,
       R"(Usage: hostsentry [\s\S]*/etc/default/tessel[\s\S]*127\.0\.0\.1 port 162[\s\S]*)"},
      {{"-version"}, 0, R"(hostsentry \d+\.\d+\.\d+\n)"},
      {{"-check"},
       1,
       R"(settings:\n[\s\S]*  community = \*\*\*\n[\s\S]*  max-disk = 0\n[\s\S]*uses:\n[\s\S]*)"
       R"(problems:\n)"
       R"(  - unknown key "max_cpu" in section HOSTSENTRY of /etc/default/tessel: did you mean "max-cpu"\?\n)"
       R"(  - section "hostsentry" of /etc/default/tessel is not read: did you mean "HOSTSENTRY"\?\n)"
       R"(  - interface "eth0" named by interfaces does not exist on this host \(it has lo\): its traffic is not checked\n)"
       R"(  - interface "eth1" named by interfaces does not exist on this host \(it has lo\): its traffic is not checked\n)"
       R"(4 problems found\n)"},
      {{"-config", "x"}, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    fs::remove(scratch() / "hostsentry.out");
    Hostsentry hs(c.args);
    EXPECT_EQ(hs.process.wait(10s), c.status);
    std::string out = hs.stdoutText();
    EXPECT_TRUE(std::regex_match(out, std::regex(c.stdoutPattern))) << out;
    EXPECT_EQ(out.find("s3cret"), std::string::npos);
  }
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(trapd.traps().empty());
}

// At start-up the names we do not read are warned about once; the run goes on.
TEST(HostsentryStartup, UnknownNamesAreWarnedOnceAndTheRunGoesOn) {
  SnmpTrapd trapd;
  writeSettings(std::string("[HOSTSENTRY]\n") + kQuiet +
                "max-disk = 0\nMax-Ram = 1\n[Host_Sentry]\nmax-cpu = 1\n");
  fakeProc("loadavg", loadavg("0.00 0.00 0.00"));
  Hostsentry hs;
  ASSERT_TRUE(waitForTrapsFor(trapd, kDisk, 1)) << hs.log();
  ASSERT_TRUE(hs.waitForLog("for Disk", 10s, 2)) << hs.log();  // a second cycle
  std::vector<std::string> warnings;
  for (auto& l : eventLines(hs.log()))
    if (l.starts_with("Warning: ")) warnings.push_back(l);
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "Warning: unknown key \"Max-Ram\" in section HOSTSENTRY of "
                          "/etc/default/tessel: did you mean \"max-ram\"?",
                          "Warning: section \"Host_Sentry\" of /etc/default/tessel is not read: "
                          "did you mean \"HOSTSENTRY\"?"}));
  EXPECT_TRUE(eventLines(hs.log()).at(0).starts_with("Warning: ")) << hs.log();  // before all
  EXPECT_TRUE(trapsFor(trapd, kRam).empty());  // Max-Ram was not taken
  EXPECT_TRUE(trapsFor(trapd, kCpu).empty());
}

// Ready after the first reading, a status line per cycle, watchdog pings through a pause
// longer than the watchdog asks for, and STOPPING on SIGTERM, which still ends the process
// by the signal.
TEST(HostsentrySystemd, ReadyStatusWatchdogAndStopping) {
  SnmpTrapd trapd;
  writeSettings(std::string("[HOSTSENTRY]\n") + kQuiet + "interval_seconds = 3\nmax-disk = 0\n");
  fakeProc("loadavg", loadavg("0.00 0.00 0.00"));
  NotifySocket notify;
  ASSERT_TRUE(notify.ok());
  Hostsentry hs({}, {notify.env(), "WATCHDOG_USEC=1000000"});  // a ping every 0.5 s
  const std::string cycle1 = "STATUS=cycle 1: 1 alert raised; 1 trap sent, 0 failed";
  const std::string cycle2 = "STATUS=cycle 2: 1 alert raised; 1 trap sent, 0 failed";
  ASSERT_TRUE(notify.waitFor(cycle2, 20s)) << hs.log();
  EXPECT_EQ(notify.messages().at(0), "READY=1");
  const auto& m = notify.messages();
  const auto pings = std::count(m.begin() + static_cast<std::ptrdiff_t>(notify.indexOf(cycle1)),
                                m.begin() + static_cast<std::ptrdiff_t>(notify.indexOf(cycle2)),
                                std::string("WATCHDOG=1"));
  EXPECT_GE(pings, 5);  // 3 s of pause at 0.5 s
  EXPECT_LE(pings, 8);

  hs.process.signal(SIGTERM);
  EXPECT_EQ(hs.process.wait(5s), 128 + SIGTERM);
  EXPECT_EQ(notify.messages().back(), "STOPPING=1");
}

// A manager that refuses every trap holds the cycle in the retries and their pauses: the
// status says so at every attempt, the pauses go on pinging the watchdog, and once traps go
// through again the status is the plain cycle line.
TEST(HostsentrySystemd, TheStatusTellsOfRefusedTrapsAsTheyAreRetried) {
  writeSettings(std::string("[HOSTSENTRY]\n") + kQuiet +
                "max-disk = 0\nmax-ram = 80\nmax_retries = 2\n");
  fakeProc("loadavg", loadavg("0.00 0.00 0.00"));
  fakeProc("meminfo", meminfo(10000, 5000));
  NotifySocket notify;
  ASSERT_TRUE(notify.ok());
  Hostsentry hs({}, {notify.env(), "WATCHDOG_USEC=1000000"});  // a ping every 0.5 s
  const std::string attempt1 =
      "STATUS=trap to 127.0.0.1:162 refused, attempt 1 of 2; cycle 1: 1 alert raised; 0 traps "
      "sent, 0 failed";
  const std::string attempt2 =
      "STATUS=trap to 127.0.0.1:162 refused, attempt 2 of 2; cycle 1: 1 alert raised; 0 traps "
      "sent, 0 failed";
  const std::string dropped =
      "STATUS=last trap dropped after 2 attempts; cycle 1: 1 alert raised; 0 traps sent, 1 failed";
  ASSERT_TRUE(notify.waitFor(attempt1, 10s)) << hs.log();
  // Told during the 2 s pause after the first attempt, not when the cycle ends.
  EXPECT_FALSE(hs.waitForLog("Failed to send SNMP trap", 1s));
  ASSERT_TRUE(notify.waitFor(dropped, 10s)) << hs.log();
  std::vector<std::string> statuses;
  for (const std::string& m : notify.messages())
    if (m.starts_with("STATUS=")) statuses.push_back(m);
  EXPECT_EQ(statuses, (std::vector<std::string>{attempt1, attempt2, dropped})) << hs.log();
  const auto& m = notify.messages();
  const auto pings = std::count(m.begin() + static_cast<std::ptrdiff_t>(notify.indexOf(attempt1)),
                                m.begin() + static_cast<std::ptrdiff_t>(notify.indexOf(attempt2)),
                                std::string("WATCHDOG=1"));
  EXPECT_GE(pings, 3);  // 2 s of pause at 0.5 s

  SnmpTrapd trapd;
  fakeProc("meminfo", meminfo(10000, 863));  // RAM 91.37 %: a trap that goes through
  ASSERT_TRUE(waitForTrapsFor(trapd, kRam, 1)) << hs.log();
  ASSERT_TRUE(waitUntil(
      [&] {
        return std::regex_match(
            notify.messages().back(),
            std::regex(R"(STATUS=cycle \d+: 2 alerts raised; 1 trap sent, 1 failed)"));
      },
      5s))
      << notify.messages().back();
}

// A cycle that hangs (here in reading /proc/loadavg, made a FIFO no one writes) stops the
// pings, so that systemd restarts it; SIGTERM still ends it at once.
TEST(HostsentrySystemd, AHungCycleStopsPinging) {
  SnmpTrapd trapd;
  writeSettings(std::string("[HOSTSENTRY]\n") + kQuiet);
  fakeProc("loadavg", loadavg("0.00 0.00 0.00"));
  NotifySocket notify;
  ASSERT_TRUE(notify.ok());
  Hostsentry hs({}, {notify.env(), "WATCHDOG_USEC=1000000"});
  ASSERT_TRUE(
      waitUntil([&] { return std::ranges::count(notify.messages(), "WATCHDOG=1") >= 3; }, 20s))
      << hs.log();
  EXPECT_EQ(notify.messages().at(0), "READY=1");

  fs::path fifo = scratch() / "hang";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mount(fifo.c_str(), "/proc/loadavg", nullptr, MS_BIND, nullptr), 0);
  std::this_thread::sleep_for(2500ms);  // the cycle under way reaches its next reading
  const auto before = std::ranges::count(notify.messages(), "WATCHDOG=1");
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(std::ranges::count(notify.messages(), "WATCHDOG=1"), before);
  EXPECT_TRUE(hs.process.running());

  hs.process.signal(SIGTERM);
  EXPECT_EQ(hs.process.wait(5s), 128 + SIGTERM);
  EXPECT_EQ(notify.messages().back(), "STOPPING=1");
  ::umount("/proc/loadavg");
}

}  // namespace
