/*
 * Drives runChecks through the CheckCycle fixture, which fixes the thresholds, sets a 10-second
 * interval and installs a sender that records each trap as a Trap, while log_ collects the log
 * lines. cycle() clears the recorded traps but not the log, so a test that looks at one cycle's
 * log lines clears them itself. The tests pin the strict raise and inclusive clear, the order of
 * checks and their OIDs, and the HIGH-LOAD rule. They also cover the traffic rate and its new
 * bases, the interface warnings and the failure logs of takeReadings.
 */
#include "hostsentry/check_cycle.h"

#include <gtest/gtest.h>

#include "hostsentry/log_capture_test.h"

namespace hostsentry {
namespace {

// Holds the fields of Alert with the status as an int, so a failing comparison prints readably
// through operator<<.
struct Trap {
  std::string oid, label, value, threshold;
  int status;
  bool operator==(const Trap&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Trap& t) {
  return os << t.oid << " " << t.label << " " << t.value << " " << t.threshold << " " << t.status;
}

class CheckCycle : public ::testing::Test {
 protected:
  CheckCycle() {
    // load1, load5 and load15 differ so that each load row can be checked on its own; the
    // HIGH-LOAD tests raise them to 100 to keep the generic checks quiet.
    state_.thresholds = {.cpu = 80,
                         .ram = 80,
                         .swap = 80,
                         .disk = 80,
                         .net = 100,
                         .load1 = 3.0,
                         .load5 = 2.0,
                         .load15 = 1.2,
                         .catastrophic = 1.2};
    // With 10-second cycles, 125,000,000 bytes make exactly 100 Mbps.
    state_.interval = 10;
    state_.sendTrap = [this](const Alert& a) {
      traps_.push_back({a.oid, a.label, a.valueText, a.thresholdText, static_cast<int>(a.status)});
    };
  }

  // Runs one cycle and returns the traps it sent.
  std::vector<Trap> cycle(const Readings& r) {
    traps_.clear();
    runChecks(state_, r);
    return traps_;
  }

  CheckState state_;
  std::vector<Trap> traps_;
  LogCapture log_;
};

TEST_F(CheckCycle, RaisesStrictlyAboveOnceAndClearsAtTheThreshold) {
  struct Step {
    double cpu;
    std::vector<Trap> want;
  };
  // 80.01 raises; 95 and the second 80.01 stay raised without a trap; 80.00 clears because
  // equality is not above; 10 finds the alert already cleared.
  const Step steps[] = {
      {80.00, {}}, {80.01, {{kCpuAlertOid, "CPU", "80.01%", "80.00%", 1}}}, {95.00, {}},
      {80.01, {}}, {80.00, {{kCpuAlertOid, "CPU", "80.00%", "80.00%", 0}}}, {10.00, {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.cpu);
    EXPECT_EQ(cycle({.cpu = s.cpu}), s.want);
  }
  // One comparison line per cycle, whether or not anything changed.
  ASSERT_EQ(log_.lines.size(), std::size(steps));
  EXPECT_EQ(log_.lines[1], "Threshold 80.00% for CPU, current value 80.01%");
}

TEST_F(CheckCycle, PercentageRowsInOrderWithTheirOids) {
  // Load-15min at 1.0 stays under its 1.2 and, being below the catastrophic 1.2, keeps HIGH-LOAD
  // silent too, so six traps are sent and the last log line is Load-15min's.
  Readings r{.cpu = 81, .ram = 82, .swap = 83, .disk = 84, .load = LoadAverages{3.5, 2.5, 1.0}};
  EXPECT_EQ(cycle(r), (std::vector<Trap>{
                          {kCpuAlertOid, "CPU", "81.00%", "80.00%", 1},
                          {kRamAlertOid, "RAM", "82.00%", "80.00%", 1},
                          {kSwapAlertOid, "Swap", "83.00%", "80.00%", 1},
                          {kDiskAlertOid, "Disk", "84.00%", "80.00%", 1},
                          {kLoad1AlertOid, "Load-1min", "3.50%", "3.00%", 1},
                          {kLoad5AlertOid, "Load-5min", "2.50%", "2.00%", 1},
                      }));
  EXPECT_EQ(log_.lines.back(), "Threshold 1.20% for Load-15min, current value 1.00%");
}

TEST_F(CheckCycle, HighLoadRaisesWhenRisingAndClearsWithoutPercentSigns) {
  // With the generic load thresholds at 100, those three checks never send, which leaves only
  // HIGH-LOAD traps.
  state_.thresholds.load1 = state_.thresholds.load5 = state_.thresholds.load15 = 100;
  const Trap raise{kHighLoadAlertOid, "HIGH-LOAD", "3.00%", "1.20%", 1};
  EXPECT_EQ(cycle({.load = LoadAverages{3.0, 2.5, 2.0}}), std::vector<Trap>{raise});
  std::size_t before = log_.lines.size();
  // All above T but falling: nothing at all, not even a log line for HIGH-LOAD.
  EXPECT_EQ(cycle({.load = LoadAverages{2.0, 2.5, 2.2}}), std::vector<Trap>{});
  // The three log lines come from the generic load checks; the falling HIGH-LOAD case logs
  // nothing.
  EXPECT_EQ(log_.lines.size(), before + 3);
  // A load1 of 1.0 is below T, so the clear comes from highLoadRule itself, which is why the texts
  // are "1.00" and "1.20" without percent signs.
  EXPECT_EQ(cycle({.load = LoadAverages{1.0, 2.0, 2.1}}),
            (std::vector<Trap>{{kHighLoadAlertOid, "HIGH-LOAD", "1.00", "1.20", 0}}));
  EXPECT_EQ(cycle({.load = LoadAverages{1.0, 2.0, 2.1}}), std::vector<Trap>{});
}

TEST_F(CheckCycle, HighLoadSteadyAtTheThresholdClearsThroughTheGenericCheck) {
  state_.thresholds.load1 = state_.thresholds.load5 = state_.thresholds.load15 = 100;
  cycle({.load = LoadAverages{3.0, 2.5, 2.0}});
  // All three loads at T count as steady, so checkAndAlert runs and clears, since 1.2 is not above
  // 1.2; its percent texts and its log line show which path cleared.
  EXPECT_EQ(cycle({.load = LoadAverages{1.2, 1.2, 1.2}}),
            (std::vector<Trap>{{kHighLoadAlertOid, "HIGH-LOAD", "1.20%", "1.20%", 0}}));
  EXPECT_EQ(log_.lines.back(), "Threshold 1.20% for HIGH-LOAD, current value 1.20%");
}

TEST_F(CheckCycle, TrafficOfEth0AndEth1Only) {
  auto counters = [](std::uint64_t eth0Rx, std::uint64_t eth0Tx) {
    return std::vector<NetCounters>{
        {"lo", 0, 0}, {"eth0", eth0Rx, eth0Tx}, {"eth1", 1000, 1000}, {"eth2", 0, 0}};
  };
  // The first sample only records the counters.
  EXPECT_EQ(cycle({.interfaces = counters(5'000'000'000, 0)}), std::vector<Trap>{});
  // Only eth0 and eth1, the default watched interfaces, are stored; lo and eth2 never reach
  // trafficRule.
  EXPECT_EQ(state_.lastNetStats.size(), 2u);
  EXPECT_FALSE(state_.lastNetStats.contains("eth2"));

  // 179 MB in and out over a 10 s cycle: 143.2 Mbps.
  EXPECT_EQ(cycle({.interfaces = counters(5'100'000'000, 79'000'000)}),
            (std::vector<Trap>{{kEth0AlertOid, "eth0", "143.20 Mbps", "100.00 Mbps", 1}}));
  EXPECT_EQ(cycle({.interfaces = counters(5'300'000'000, 79'000'000)}), std::vector<Trap>{});
  // Exactly at the threshold (125 MB in 10 s) clears.
  EXPECT_EQ(cycle({.interfaces = counters(5'425'000'000, 79'000'000)}),
            (std::vector<Trap>{{kEth0AlertOid, "eth0", "100.00 Mbps", "100.00 Mbps", 0}}));
  // Both watched interfaces exist and the traffic checks write nothing, so the log stays empty.
  EXPECT_TRUE(log_.lines.empty());
}

// The setting's order gives the OIDs, whatever the kernel's order; other names are skipped.
TEST_F(CheckCycle, TrafficOfTheNamedInterfacesWithOidsInTheSettingsOrder) {
  state_.interfaces = {"ens3", "eth0"};
  auto counters = [](std::uint64_t rx) {
    return std::vector<NetCounters>{
        {"lo", 0, 0}, {"eth0", rx, 0}, {"eth1", rx, 0}, {"ens3", rx, 0}};
  };
  EXPECT_EQ(cycle({.interfaces = counters(0)}), std::vector<Trap>{});
  // Each watched interface moves 200,000,000 bytes in 10 s, which is 160 Mbps. The traps come in
  // the kernel's order, eth0 before ens3, but eth0 has position 1 and ens3 position 0.
  EXPECT_EQ(cycle({.interfaces = counters(200'000'000)}),
            (std::vector<Trap>{
                {".1.3.6.1.4.1.58213.3.5.1", "eth0", "160.00 Mbps", "100.00 Mbps", 1},
                {".1.3.6.1.4.1.58213.3.5.0", "ens3", "160.00 Mbps", "100.00 Mbps", 1},
            }));
  EXPECT_FALSE(state_.lastNetStats.contains("eth1"));
  EXPECT_EQ(interfaceAlertOid(0), kEth0AlertOid);
  EXPECT_EQ(interfaceAlertOid(1), kEth1AlertOid);
}

// A watched interface the host has not got is warned about at the first reading, and
// every later change is one line: it may come after hostsentry, or go away.
TEST_F(CheckCycle, SaysWhenAWatchedInterfaceIsMissingAppearsOrGoesAway) {
  state_.interfaces = {"ens3", "eth9"};
  auto host = [](std::vector<std::string> names) {
    std::vector<NetCounters> out;
    for (auto& n : names) out.push_back({.name = n});
    return out;
  };
  struct Step {
    std::optional<std::vector<NetCounters>> interfaces;
    std::vector<std::string> lines;
  };
  // The escaped name shows \x1b as text. The nullopt step skips followInterfaces, so the step
  // after it is compared with the second step's set.
  const Step steps[] = {
      {host({"lo", "ens3", "odd\x1b["}),
       {R"(Warning: interface "eth9" named by interfaces does not exist on this host (it has lo, ens3, odd\x1b[): its traffic is not checked)"}},
      {host({"lo", "ens3"}), {}},
      {std::nullopt, {}},  // no reading: nothing is known to have changed
      {host({"lo", "ens3", "eth9"}),
       {R"(Interface "eth9" now exists: its traffic is checked from now on)"}},
      {host({"lo", "eth9"}),
       {R"(Warning: interface "ens3" no longer exists: its traffic is not checked until it is back)"}},
      {host({"lo", "eth9"}), {}},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    log_.lines.clear();
    cycle({.interfaces = steps[i].interfaces});
    EXPECT_EQ(log_.lines, steps[i].lines);
  }
}

TEST_F(CheckCycle, ACounterThatWentDownIsANewBaseNotATrap) {
  auto eth1 = [](std::uint64_t rx) { return std::vector<NetCounters>{{"eth1", rx, 0}}; };
  cycle({.interfaces = eth1(9'000'000'000)});
  // A drop from 9,000,000,000 to 10 is a reset, so 10 becomes the new base. The next 200,000,000
  // bytes give 160 Mbps on eth1, which is position 1 of the default.
  EXPECT_EQ(cycle({.interfaces = eth1(10)}), std::vector<Trap>{});
  EXPECT_EQ(state_.lastNetStats.at("eth1").bytesRecv, 10u);
  EXPECT_EQ(cycle({.interfaces = eth1(200'000'010)}),
            (std::vector<Trap>{{kEth1AlertOid, "eth1", "160.00 Mbps", "100.00 Mbps", 1}}));
}

// Another interface that takes the name (a rename, a re-creation) brings counters of its
// own: they are the new base, not a jump of the old interface.
TEST_F(CheckCycle, AnotherInterfaceUnderTheNameIsANewBaseNotATrap) {
  auto eth0 = [](std::uint64_t rx, unsigned index) {
    return std::vector<NetCounters>{{"eth0", rx, 0, index}};
  };
  cycle({.interfaces = eth0(1'000, 3)});
  // Index 3 and then 7 mean another interface, so the jump to 5,000,000,000 bytes is not taken as
  // a rate.
  EXPECT_EQ(cycle({.interfaces = eth0(5'000'000'000, 7)}), std::vector<Trap>{});
  EXPECT_EQ(state_.lastNetStats.at("eth0").index, 7u);
  EXPECT_EQ(cycle({.interfaces = eth0(5'010'000'000, 7)}), std::vector<Trap>{});  // 8 Mbps
  EXPECT_EQ(cycle({.interfaces = eth0(5'210'000'000, 7)}),
            (std::vector<Trap>{{kEth0AlertOid, "eth0", "160.00 Mbps", "100.00 Mbps", 1}}));
  // An index that could not be read leaves the name to stand for the interface.
  EXPECT_EQ(cycle({.interfaces = eth0(5'220'000'000, 0)}),
            (std::vector<Trap>{{kEth0AlertOid, "eth0", "8.00 Mbps", "100.00 Mbps", 0}}));
}

TEST_F(CheckCycle, AnUndeliveredTrapStillFlipsTheState) {
  // The sender reports failures itself; the check never repeats the same crossing.
  state_.sendTrap = [this](const Alert& a) {
    traps_.push_back({a.oid, "", "", "", static_cast<int>(a.status)});
  };
  // The recording sender keeps only the OID and the status; the second cycle at 99 sends nothing
  // because the flag was set before the first send.
  EXPECT_EQ(cycle({.disk = 99}).size(), 1u);
  EXPECT_EQ(cycle({.disk = 99}).size(), 0u);
  EXPECT_TRUE(state_.alertState.at(kDiskAlertOid));
}

TEST_F(CheckCycle, AMissingReadingSkipsOnlyItsChecks) {
  // Only swap is read, so the other checks, followInterfaces included, neither send nor log.
  EXPECT_EQ(cycle({.swap = 90}),
            (std::vector<Trap>{{kSwapAlertOid, "Swap", "90.00%", "80.00%", 1}}));
  EXPECT_EQ(log_.lines,
            std::vector<std::string>{"Threshold 80.00% for Swap, current value 90.00%"});
}

TEST(TakeReadings, LogsEachReadingItCannotTake) {
  LogCapture log;
  HostMetrics metrics("/nonexistent-proc", "/nonexistent-disk");
  Readings r = takeReadings(metrics);
  EXPECT_FALSE(r.cpu || r.ram || r.swap || r.disk || r.interfaces || r.load);
  // Six failures are logged in the order of takeReadings: CPU, memory, swap, disk, network
  // counters, then load averages.
  ASSERT_EQ(log.lines.size(), 6u);
  EXPECT_EQ(
      log.lines[0],
      "Skipping CPU usage this cycle: open /nonexistent-proc/stat: No such file or directory");
  EXPECT_EQ(
      log.lines[3],
      "Skipping disk usage of / this cycle: statvfs /nonexistent-disk: No such file or directory");
  EXPECT_EQ(log.lines[5],
            "Skipping load averages this cycle: open /nonexistent-proc/loadavg: No "
            "such file or directory");
}

}  // namespace
}  // namespace hostsentry
