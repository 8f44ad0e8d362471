/*
 * Tests the parsers on fixed text with figures worked by hand. It then tests HostMetrics against a
 * temporary directory laid out as its /proc root, and finally against the running host.
 */
#include "hostsentry/host_metrics.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <cstdlib>
#include <fstream>

namespace hostsentry {
namespace {

namespace fs = std::filesystem;

// The aggregate line has ten fields; the last two are guest time, which parseCpuTimes drops. The
// two cpuN lines make countProcessors return 2.
constexpr const char* kStat =
    "cpu  100 20 30 800 10 5 5 30 7 0\n"
    "cpu0 50 10 15 400 5 3 2 15 7 0\n"
    "cpu1 50 10 15 400 5 2 3 15 0 0\n"
    "intr 12345 0 0\n"
    "ctxt 999\n";

TEST(CpuTimes, BusyIsEverythingButIdleAndGuest) {
  auto t = parseCpuTimes(kStat);
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(t->busy, 100u + 20 + 30 + 10 + 5 + 5 + 30);
  EXPECT_EQ(t->idle, 800u);
  EXPECT_EQ(countProcessors(kStat), 2);

  // The first case has no cpu line, and the second has a non-numeric field.
  EXPECT_FALSE(parseCpuTimes("intr 1 2\n"));
  EXPECT_FALSE(parseCpuTimes("cpu 1 2 x 4\n"));
}

TEST(CpuTimes, PercentSinceThePreviousReading) {
  EXPECT_DOUBLE_EQ(cpuBusyPercent({100, 100}, {130, 170}), 30.0);
  EXPECT_DOUBLE_EQ(cpuBusyPercent({100, 100}, {100, 100}), 0.0);  // no time passed
  EXPECT_DOUBLE_EQ(cpuBusyPercent({100, 100}, {200, 100}), 100.0);
  // Busy went back from 500 to 100 and counts as 0; idle rose by 100, so the result is 0%.
  EXPECT_DOUBLE_EQ(cpuBusyPercent({500, 100}, {100, 200}), 0.0);  // a counter went back
}

TEST(MemInfo, UsedLeavesOutBuffersCacheAndReclaimableSlab) {
  auto m = parseMemInfo(
      "MemTotal:       1000000 kB\n"
      "MemFree:         200000 kB\n"
      "MemAvailable:    500000 kB\n"
      "Buffers:          50000 kB\n"
      "Cached:          100000 kB\n"
      "SwapCached:           0 kB\n"
      "SwapTotal:       400000 kB\n"
      "SwapFree:        300000 kB\n"
      "SReclaimable:     50000 kB\n");
  ASSERT_TRUE(m) << m.error().message;
  // (1000000 - 200000 - 50000 - 150000) / 1000000 = 60%. Swap is (400000 - 300000) / 400000 = 25%.
  EXPECT_DOUBLE_EQ(memoryUsedPercent(*m), 60.0);
  EXPECT_DOUBLE_EQ(swapUsedPercent(*m), 25.0);

  auto noSwap = parseMemInfo("MemTotal: 100 kB\nMemFree: 50 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n");
  ASSERT_TRUE(noSwap);
  EXPECT_DOUBLE_EQ(swapUsedPercent(*noSwap), 0.0);
  // Without MemTotal the parse fails.
  EXPECT_FALSE(parseMemInfo("MemFree: 50 kB\n"));
}

TEST(Disk, UsedOverUsedPlusAvailable) {
  // 1000 blocks, 300 free of which 200 are available to unprivileged users: 700 / 900.
  EXPECT_DOUBLE_EQ(diskUsedPercent(1000, 300, 200), 700.0 / 900.0 * 100);
  EXPECT_DOUBLE_EQ(diskUsedPercent(0, 0, 0), 0.0);
}

TEST(NetDev, EveryInterfaceInKernelOrderWithBothByteCounters) {
  // eth1 has no space after its colon, which works because words are split only after the colon.
  // Its ninth field, 5, is the sent bytes.
  auto ifs = parseNetDev(
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
      "drop fifo colls carrier compressed\n"
      "    lo:    1234      10    0    0    0     0          0         0     1234      10    0 "
      "   0    0     0       0          0\n"
      "  eth0: 987654321 5000    0    0    0     0          0         0 123456789 4000    0 "
      "   0    0     0       0          0\n"
      "  eth1:0 0 0 0 0 0 0 0 5 0 0 0 0 0 0 0\n");
  ASSERT_TRUE(ifs) << ifs.error().message;
  EXPECT_EQ(*ifs, (std::vector<NetCounters>{
                      {"lo", 1234, 1234}, {"eth0", 987654321, 123456789}, {"eth1", 0, 5}}));
  // Three fields are too few to reach the sent-bytes field.
  EXPECT_FALSE(parseNetDev("h\nh\n  eth0: 1 2 3\n"));
}

TEST(LoadAvg, ThreeAverages) {
  auto l = parseLoadAvg("3.00 2.50 2.00 1/123 4567\n");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->load1, 3.0);
  EXPECT_EQ(l->load5, 2.5);
  EXPECT_EQ(l->load15, 2.0);
  EXPECT_FALSE(parseLoadAvg("3.00 x\n"));
}

TEST(HostMetrics, ReadsTheKernelFilesUnderItsRoot) {
  char tmpl[] = "/tmp/hostsentry-proc-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path root = tmpl;
  auto put = [&](const char* name, const std::string& text) { std::ofstream(root / name) << text; };
  put("stat", "cpu 100 0 0 100 0 0 0 0\ncpu0 100 0 0 100 0 0 0 0\n");
  put("loadavg", "0.50 0.40 0.30 1/1 1\n");

  // The disk path is the temporary directory, so statvfs runs on a path that exists.
  HostMetrics m(root, root.string());
  // Rewritten after construction: the constructor read busy 100, idle 100, and this file gives 130
  // and 170, so 30 / 100 = 30%. The new text also has two cpuN lines, so the processor count is 2.
  put("stat", "cpu 130 0 0 170 0 0 0 0\ncpu0 1 0 0 1 0 0 0 0\ncpu1 1 0 0 1 0 0 0 0\n");
  auto cpu = m.cpuPercent();  // since construction
  ASSERT_TRUE(cpu) << cpu.error().message;
  EXPECT_DOUBLE_EQ(*cpu, 30.0);
  EXPECT_EQ(m.processorCount(), 2);
  ASSERT_TRUE(m.loadAverages());
  // Each call rereads loadavg.
  EXPECT_EQ(m.loadAverages()->load5, 0.4);
  EXPECT_TRUE(m.diskPercent());

  // meminfo was never written, so the error has the form "open <path>: <reason>".
  auto mem = m.memoryPercent();
  ASSERT_FALSE(mem);
  EXPECT_EQ(mem.error().message,
            "open " + (root / "meminfo").string() + ": No such file or directory");
  fs::remove_all(root);
}

TEST(HostMetrics, InterfacesComeWithTheKernelsIndex) {
  char tmpl[] = "/tmp/hostsentry-netdev-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path root = tmpl;
  fs::create_directories(root / "net");
  {
    std::ofstream(root / "net/dev") << "h\nh\n    lo: 1 0 0 0 0 0 0 0 2 0 0 0 0 0 0 0\n"
                                       "  gone9: 3 0 0 0 0 0 0 0 4 0 0 0 0 0 0 0\n";
  }
  // Index lookups happen inside interfaces(), so removing the directory right after does not
  // affect the result.
  auto ifs = HostMetrics(root).interfaces();
  fs::remove_all(root);
  ASSERT_TRUE(ifs) << ifs.error().message;
  EXPECT_EQ(*ifs,
            (std::vector<NetCounters>{{"lo", 1, 2, ::if_nametoindex("lo")}, {"gone9", 3, 4, 0}}));
  EXPECT_NE(ifs->at(0).index, 0u);
}

TEST(HostMetrics, ReadsThisHost) {
  // cpuPercent runs right after construction; if no jiffies passed in between, it returns 0, which
  // still lies in range.
  HostMetrics m;
  for (auto r : {m.cpuPercent(), m.memoryPercent(), m.swapPercent(), m.diskPercent()}) {
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_GE(*r, 0.0);
    EXPECT_LE(*r, 100.0);
  }
  EXPECT_TRUE(m.interfaces());
  EXPECT_TRUE(m.loadAverages());
  ASSERT_TRUE(m.processorCount());
  EXPECT_GE(*m.processorCount(), 1);
}

}  // namespace
}  // namespace hostsentry
