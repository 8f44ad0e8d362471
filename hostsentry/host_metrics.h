// The host metrics reader: CPU, memory, swap, disk, interface counters, load averages and
// processor count, from the kernel's files under /proc and statvfs(). The parsers are pure
// functions over the files' text; HostMetrics reads the files and keeps the previous CPU
// reading.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace hostsentry {

// Jiffies of all processors together, from the "cpu" line of /proc/stat.
struct CpuTimes {
  std::uint64_t busy = 0;  // user, nice, system, iowait, irq, softirq, steal
  std::uint64_t idle = 0;
};

std::expected<CpuTimes, common::Error> parseCpuTimes(std::string_view procStat);

// Busy share of the time between two readings, 0-100; 0 when no time passed.
double cpuBusyPercent(const CpuTimes& before, const CpuTimes& now);

// The "cpuN" lines of /proc/stat: one per logical processor.
int countProcessors(std::string_view procStat);

// The /proc/meminfo figures we use, in kB.
struct MemInfo {
  std::uint64_t memTotal = 0;
  std::uint64_t memFree = 0;
  std::uint64_t buffers = 0;
  std::uint64_t cached = 0;
  std::uint64_t sReclaimable = 0;
  std::uint64_t swapTotal = 0;
  std::uint64_t swapFree = 0;
};

std::expected<MemInfo, common::Error> parseMemInfo(std::string_view procMeminfo);

// (total - free - buffers - (page cache + reclaimable slab)) / total x 100.
double memoryUsedPercent(const MemInfo& m);
// (swap total - swap free) / swap total x 100; 0 without swap.
double swapUsedPercent(const MemInfo& m);

// used / (used + available to unprivileged users) x 100, used = total - free.
double diskUsedPercent(std::uint64_t totalBlocks, std::uint64_t freeBlocks,
                       std::uint64_t availBlocks);

struct NetCounters {
  std::string name;
  std::uint64_t bytesRecv = 0;
  std::uint64_t bytesSent = 0;
  // The kernel's index of the interface, 0 when unknown. A name can pass to another
  // interface (a rename, a re-creation), whose counters are not the old one's; the index
  // tells them apart.
  unsigned index = 0;
  bool operator==(const NetCounters&) const = default;
};

// Every interface of /proc/net/dev in the kernel's order (without their index).
std::expected<std::vector<NetCounters>, common::Error> parseNetDev(std::string_view procNetDev);

struct LoadAverages {
  double load1 = 0;
  double load5 = 0;
  double load15 = 0;
};

std::expected<LoadAverages, common::Error> parseLoadAvg(std::string_view procLoadavg);

class HostMetrics {
 public:
  // Takes the first CPU reading at once, so that the first cpuPercent() covers the time
  // since construction. `procRoot` and `diskPath` are seams for tests.
  explicit HostMetrics(std::filesystem::path procRoot = "/proc", std::string diskPath = "/");

  // Busy percentage since the previous call (or construction).
  std::expected<double, common::Error> cpuPercent();
  // When the reading that the next cpuPercent() starts from was taken.
  std::chrono::steady_clock::time_point cpuSince() const { return lastAt_; }
  std::expected<double, common::Error> memoryPercent();
  std::expected<double, common::Error> swapPercent();
  std::expected<double, common::Error> diskPercent();
  // With the index of each, looked up right after /proc/net/dev is read.
  std::expected<std::vector<NetCounters>, common::Error> interfaces();
  std::expected<LoadAverages, common::Error> loadAverages();
  std::expected<int, common::Error> processorCount();

 private:
  std::filesystem::path procRoot_;
  std::string diskPath_;
  CpuTimes last_;
  std::chrono::steady_clock::time_point lastAt_;
};

}  // namespace hostsentry
