#include "mibhost/probes.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/stop_signals.h"

namespace mibhost {
namespace {

TEST(Probes, ParsesIntegerOutput) {
  struct Case {
    const char* text;
    std::int32_t want;
  };
  // Each rejection rule gets an input: a decimal point, a percent sign, two lines, a bare sign and
  // letters.
  const Case cases[] = {
      {"955\n", 955},
      {"  42 \n", 42},
      {"+7", 7},
      {"-3", -3},
      {"121\n", 121},
      {"", 0},
      {"\n", 0},
      {"955.31", 0},
      {"42%", 0},
      {"1\n2\n", 0},
      {"-", 0},
      {"abc", 0},
      {"4294967297", 1},                // low 32 bits
      {"2147483648", -2147483648},      // 2^31 wraps to the negative
      {"99999999999999999999999", -1},  // saturates at 2^63-1, whose low bits are all ones
      {"-99999999999999999999999", 0},  // saturates at -2^63, low bits all zero
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseIntegerOutput(c.text), c.want);
  }
}

TEST(Probes, ParsesLoadAverageByTruncation) {
  struct Case {
    const char* text;
    std::int32_t want;
  };
  // "0.57" gives 56 because the product by 100 lands just below 57 before truncation. "-0.57"
  // truncates toward zero, to -56.
  const Case cases[] = {
      {"0.57\n", 56}, {"2.00", 200}, {"1.50", 150},  {"0", 0},    {"", 0},
      {"abc", 0},     {"1.5x", 0},   {"-0.57", -56}, {"+3", 300}, {"1e30", 2147483647},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseLoadAverage(c.text), c.want);
  }
}

TEST(Probes, NetprobeIsActiveOnlyOnExitZeroAndExactText) {
  EXPECT_EQ(parseNetprobeStatus({true, 0, "active\n"}), 1);
  EXPECT_EQ(parseNetprobeStatus({true, 3, "inactive\n"}), 0);
  EXPECT_EQ(parseNetprobeStatus({true, 3, "failed\n"}), 0);
  EXPECT_EQ(parseNetprobeStatus({true, 0, "Active\n"}), 0);
  EXPECT_EQ(parseNetprobeStatus({true, 0, "activating\n"}), 0);
  EXPECT_EQ(parseNetprobeStatus({false, -1, ""}), 0);
  // The right text with a non-zero exit still counts as inactive.
  EXPECT_EQ(parseNetprobeStatus({true, 1, "active\n"}), 0);
}

TEST(Probes, RunCommandCapturesStdoutOnlyAndExitStatus) {
  // The script writes to both streams, but only standard output is captured, because standard
  // error goes to /dev/null.
  auto r = runCommand({"bash", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exitStatus, 3);
  EXPECT_EQ(r.output, "out\n");

  // cat ends at once because its standard input is /dev/null, which is at end of file.
  auto empty = runCommand({"bash", "-c", "cat"});  // standard input is empty
  EXPECT_EQ(empty.exitStatus, 0);
  EXPECT_EQ(empty.output, "");

  // A program missing from PATH fails at spawn, so started is false.
  auto missing = runCommand({"no-such-command-mibhost"});
  EXPECT_FALSE(missing.started);
}

TEST(Probes, ShutdownKillsAndReapsTheWholeCommand) {
  // The stop request arrives while runCommand is blocked reading the pipe.
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    common::requestStop();
  });
  auto start = std::chrono::steady_clock::now();
  // The sleep holds the output pipe open; a second one outlives a closed pipe.
  auto r = runCommand({"bash", "-c", "echo partial; sleep 30 | cat; sleep 30"});
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exitStatus, -1);  // killed
  EXPECT_EQ(r.output, "partial\n");
  // -1 from waitpid(-1, WNOHANG) means this process has no children left, so the killed bash was
  // reaped.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);              // nothing left to reap
  EXPECT_FALSE(runCommand({"bash", "-c", "echo 1"}).started);  // nothing starts any more
  // Clearing the shared stop flag lets later runCommand calls in this test and in later tests
  // spawn again.
  common::clearStop();
  std::thread late([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    common::requestStop();
  });
  start = std::chrono::steady_clock::now();
  // This child closes its standard output at once, so the read loop ends on end of file. The kill
  // must then come from the wait on the process descriptor.
  auto closed = runCommand({"bash", "-c", "exec >/dev/null; sleep 30"});
  late.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // -1 shows the child was killed during the wait after reading, not that it exited.
  EXPECT_EQ(closed.exitStatus, -1);
  common::clearStop();
}

// The probes find their programs through PATH; stand-ins there show the whole path from
// command to value, including a missing tool.
class ProbesWithStandIns : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name carries the process id, so that test processes running at the same time
    // each get their own directory.
    dir_ =
        std::filesystem::temp_directory_path() / ("mibhost-probes-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    oldPath_ = ::getenv("PATH");
    ::setenv("PATH", (dir_.string() + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  void script(const std::string& name, const std::string& body) {
    auto p = dir_ / name;
    // The ofstream is a temporary, so the file is written and closed before its permissions change
    // and before any probe runs it.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    // owner_all makes the script executable, which posix_spawnp needs in order to run it from
    // PATH.
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }
  std::filesystem::path dir_;
  std::string oldPath_;
};

TEST_F(ProbesWithStandIns, SystemctlStates) {
  // Prints active only for the exact arguments the probe passes, so a wrong argument list would
  // show as 0.
  script("systemctl", "[ \"$1 $2\" = 'is-active netprobe' ] && echo active && exit 0; exit 4");
  EXPECT_EQ(netprobeStatus(), 1);
  script("systemctl", "echo inactive; exit 3");
  EXPECT_EQ(netprobeStatus(), 0);
}

TEST_F(ProbesWithStandIns, MemoryFromFreeAndMissingFree) {
  // The probes take columns 2, 3 and 7 of the Mem line: total, used and available.
  script("free",
         "echo '               total        used        free      shared  buff/cache   available'\n"
         "echo 'Mem:            7941        2113        1234          55        4593        5828'\n"
         "echo 'Swap:              0           0           0'");
  EXPECT_EQ(memoryTotalMb(), 7941);
  EXPECT_EQ(memoryUsedMb(), 2113);
  EXPECT_EQ(memoryAvailableMb(), 5828);
  // With free failing, awk gets no input. The pipeline's status is awk's, so `|| echo 0` does not
  // run, and the empty output parses to 0.
  script("free", "exit 127");
  EXPECT_EQ(memoryUsedMb(), 0);  // awk prints nothing
}

TEST_F(ProbesWithStandIns, DiskAndProcesses) {
  // The second line carries 42%, and the probe's pipeline strips the percent sign.
  script("df",
         "echo 'Filesystem     1K-blocks    Used Available Use% Mounted on'\n"
         "echo '/dev/vda        100000   42000     58000  42% /'");
  EXPECT_EQ(rootDiskUsagePercent(), 42);
  // A header plus 120 lines makes wc -l count 121, so the header line is included in the value.
  script("ps", "echo header; i=0; while [ $i -lt 120 ]; do echo p$i; i=$((i+1)); done");
  EXPECT_EQ(runningProcesses(), 121);
}

TEST(Probes, HostValuesFromThisMachine) {
  // Reads the real /proc/uptime and uname, so the result depends on the machine running the test.
  EXPECT_GT(osUptimeSeconds(), 0);
  EXPECT_FALSE(getHostname().empty());
}

}  // namespace
}  // namespace mibhost
