/*
 * Computes the host's usage figures from the text of the kernel's files under a /proc root and
 * from statvfs. Small cursor helpers split the text into lines and blank-separated words, pure
 * parsers turn it into structs, and pure functions turn those into percentages. HostMetrics ties
 * these together: each call reads a file fresh through readParsed. Only the CPU reading, with its
 * time, is kept between calls, and cpuPercent advances it.
 */
#include "hostsentry/host_metrics.h"

#include <fmt/format.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/fd.h"
#include "common/file_text.h"

namespace hostsentry {
namespace {

// Splits off the next blank-separated word.
std::string_view nextWord(std::string_view& s) {
  // Consumes one word from s and leaves s starting at the separator after it. For example, "  12
  // 34" gives "12" and leaves " 34". If only blanks remain, s is emptied and an empty word is
  // returned.
  std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) {
    s = {};
    return {};
  }
  s.remove_prefix(b);
  std::size_t e = s.find_first_of(" \t");
  std::string_view w = s.substr(0, e);
  s.remove_prefix(e == std::string_view::npos ? s.size() : e);
  return w;
}

// The returned line excludes its '\n'. If there is no newline, the rest of s is taken and s
// becomes empty.
std::string_view nextLine(std::string_view& s) {
  std::size_t e = s.find('\n');
  std::string_view line = s.substr(0, e);
  s.remove_prefix(e == std::string_view::npos ? s.size() : e + 1);
  return line;
}

// The whole word must be a number. "12kB", an empty word, a sign and an out-of-range value all
// fail.
bool toU64(std::string_view w, std::uint64_t& out) {
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), out);
  return !w.empty() && ec == std::errc() && p == w.data() + w.size();
}

bool toDouble(std::string_view w, double& out) {
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), out);
  return !w.empty() && ec == std::errc() && p == w.data() + w.size();
}

// Reads one of the kernel's files and parses its text.
template <class T>
std::expected<T, common::Error> readParsed(
    const std::filesystem::path& path, std::expected<T, common::Error> (*parse)(std::string_view)) {
  auto text = common::readFileText(path);
  if (!text) return std::unexpected(text.error());
  return parse(*text);
}

}  // namespace

// Only the first line is read, and its first word must be exactly "cpu", the all-processor total.
// At most eight fields are taken, and at least four are needed to reach idle; fields not given
// stay 0. With the test's kStat, busy is 100+20+30+10+5+5+30 = 200 and idle is 800.
std::expected<CpuTimes, common::Error> parseCpuTimes(std::string_view procStat) {
  std::string_view line = nextLine(procStat);
  if (nextWord(line) != "cpu") return std::unexpected(common::Error("no cpu line in /proc/stat"));
  // user nice system idle iowait irq softirq steal [guest guest_nice]; guest time is
  // already counted in user and nice.
  std::uint64_t v[8] = {};
  int n = 0;
  // Stopping at eight leaves the guest fields unread.
  for (; n < 8; ++n) {
    std::string_view w = nextWord(line);
    if (w.empty()) break;
    if (!toU64(w, v[n])) return std::unexpected(common::Error("malformed cpu line in /proc/stat"));
  }
  if (n < 4) return std::unexpected(common::Error("short cpu line in /proc/stat"));
  CpuTimes t;
  t.idle = v[3];
  t.busy = v[0] + v[1] + v[2] + v[4] + v[5] + v[6] + v[7];
  return t;
}

// Example: from {busy 100, idle 100} to {130, 170} gives busy 30 and idle 70, which is 30 / 100 =
// 30%.
double cpuBusyPercent(const CpuTimes& before, const CpuTimes& now) {
  // Counters never go back; should one seem to, that part counts as no time.
  double busy = now.busy >= before.busy ? static_cast<double>(now.busy - before.busy) : 0;
  double idle = now.idle >= before.idle ? static_cast<double>(now.idle - before.idle) : 0;
  // With no time passed, the result is 0 rather than a division by zero.
  if (busy + idle <= 0) return 0;
  return std::clamp(busy / (busy + idle) * 100, 0.0, 100.0);
}

int countProcessors(std::string_view procStat) {
  int n = 0;
  while (!procStat.empty()) {
    std::string_view line = nextLine(procStat);
    // Counts only lines with a digit right after "cpu", so the aggregate "cpu " line is not
    // counted.
    if (line.size() > 3 && line.starts_with("cpu") && line[3] >= '0' && line[3] <= '9') ++n;
  }
  return n;
}

// Lines whose second word is not a number are skipped, unknown keys are ignored, and a repeated
// key keeps its last value. MemTotal must be nonzero because memoryUsedPercent divides by it.
std::expected<MemInfo, common::Error> parseMemInfo(std::string_view text) {
  MemInfo m;
  bool haveTotal = false, haveFree = false;
  while (!text.empty()) {
    std::string_view line = nextLine(text);
    std::string_view key = nextWord(line);
    std::uint64_t v = 0;
    if (!toU64(nextWord(line), v)) continue;
    if (key == "MemTotal:") {
      m.memTotal = v;
      haveTotal = true;
    } else if (key == "MemFree:") {
      m.memFree = v;
      haveFree = true;
    } else if (key == "Buffers:") {
      m.buffers = v;
    } else if (key == "Cached:") {
      m.cached = v;
    } else if (key == "SReclaimable:") {
      m.sReclaimable = v;
    } else if (key == "SwapTotal:") {
      m.swapTotal = v;
    } else if (key == "SwapFree:") {
      m.swapFree = v;
    }
  }
  if (!haveTotal || !haveFree || m.memTotal == 0)
    return std::unexpected(common::Error("no MemTotal or MemFree in /proc/meminfo"));
  return m;
}

double memoryUsedPercent(const MemInfo& m) {
  // Example: 1000000 total, 200000 free, 50000 buffers, 100000 cached and 50000 reclaimable slab
  // leave 600000 used, which is 60%.
  double used = static_cast<double>(m.memTotal) - static_cast<double>(m.memFree) -
                static_cast<double>(m.buffers) -
                (static_cast<double>(m.cached) + static_cast<double>(m.sReclaimable));
  return used / static_cast<double>(m.memTotal) * 100;
}

double swapUsedPercent(const MemInfo& m) {
  if (m.swapTotal == 0) return 0;
  double used = static_cast<double>(m.swapTotal) - static_cast<double>(m.swapFree);
  return used / static_cast<double>(m.swapTotal) * 100;
}

// Example: 1000 blocks, 300 free, 200 available give used 700 and all 900, about 77.8%. Reserved
// blocks (free minus available) drop out of both sides.
double diskUsedPercent(std::uint64_t totalBlocks, std::uint64_t freeBlocks,
                       std::uint64_t availBlocks) {
  double used = static_cast<double>(totalBlocks) - static_cast<double>(freeBlocks);
  double all = used + static_cast<double>(availBlocks);
  if (all <= 0) return 0;
  return used / all * 100;
}

// A line without a colon is skipped. Any line with fewer than nine numeric fields after the colon
// fails the whole parse. Field 0 is received bytes; field 8 is sent bytes, which follow the eight
// receive fields.
std::expected<std::vector<NetCounters>, common::Error> parseNetDev(std::string_view text) {
  // Two header lines, then "  name: rx_bytes rx_packets ... (8 receive fields) tx_bytes ...".
  std::vector<NetCounters> out;
  nextLine(text);
  nextLine(text);
  while (!text.empty()) {
    std::string_view line = nextLine(text);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    std::string_view rest = line.substr(colon + 1);
    // An all-space name makes find_first_not_of return npos; min turns that into removing the
    // whole name.
    name.remove_prefix(std::min(name.find_first_not_of(' '), name.size()));
    std::uint64_t fields[9] = {};
    for (auto& f : fields)
      if (!toU64(nextWord(rest), f))
        return std::unexpected(
            common::Error(fmt::format("malformed line for {} in /proc/net/dev", name)));
    // The index is left at 0; interfaces() fills it in.
    out.push_back({std::string(name), fields[0], fields[8]});
  }
  return out;
}

std::expected<LoadAverages, common::Error> parseLoadAvg(std::string_view text) {
  LoadAverages l;
  // Only the first three words are read; the rest of the line is ignored.
  if (!toDouble(nextWord(text), l.load1) || !toDouble(nextWord(text), l.load5) ||
      !toDouble(nextWord(text), l.load15))
    return std::unexpected(common::Error("malformed /proc/loadavg"));
  return l;
}

HostMetrics::HostMetrics(std::filesystem::path procRoot, std::string diskPath)
    : procRoot_(std::move(procRoot)),
      diskPath_(std::move(diskPath)),
      lastAt_(std::chrono::steady_clock::now()) {
  // If this first read fails, last_ stays at zero, so the first cpuPercent covers all time since
  // the counters began. lastAt_ is set either way.
  if (auto t = readParsed(procRoot_ / "stat", parseCpuTimes)) last_ = *t;
}

std::expected<double, common::Error> HostMetrics::cpuPercent() {
  auto now = readParsed(procRoot_ / "stat", parseCpuTimes);
  // On failure last_ and lastAt_ are kept, so the next successful call spans the whole gap.
  if (!now) return std::unexpected(now.error());
  double pct = cpuBusyPercent(last_, *now);
  last_ = *now;
  lastAt_ = std::chrono::steady_clock::now();
  return pct;
}

std::expected<double, common::Error> HostMetrics::memoryPercent() {
  auto m = readParsed(procRoot_ / "meminfo", parseMemInfo);
  if (!m) return std::unexpected(m.error());
  return memoryUsedPercent(*m);
}

std::expected<double, common::Error> HostMetrics::swapPercent() {
  // /proc/meminfo is read again, independently of memoryPercent.
  auto m = readParsed(procRoot_ / "meminfo", parseMemInfo);
  if (!m) return std::unexpected(m.error());
  return swapUsedPercent(*m);
}

std::expected<double, common::Error> HostMetrics::diskPercent() {
  struct statvfs st {};
  if (::statvfs(diskPath_.c_str(), &st) != 0)
    return std::unexpected(
        common::Error(fmt::format("statvfs {}: {}", diskPath_, std::strerror(errno))));
  // The three block counts share one unit (f_frsize), which cancels out of the percentage.
  return diskUsedPercent(st.f_blocks, st.f_bfree, st.f_bavail);
}

std::expected<std::vector<NetCounters>, common::Error> HostMetrics::interfaces() {
  auto list = readParsed(procRoot_ / "net/dev", parseNetDev);
  // Read and parse errors are returned as they are.
  if (!list) return list;
  // One socket for all the lookups; without one every index stays unknown.
  common::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  for (NetCounters& c : *list) {
    ifreq req{};
    // A name that cannot fit in ifr_name with its terminator is skipped and keeps index 0, as
    // every name does when the socket could not be opened.
    if (!fd || c.name.size() >= sizeof req.ifr_name) continue;
    // The last byte of the zeroed req is never written, so it stays the terminator.
    c.name.copy(req.ifr_name, sizeof req.ifr_name - 1);
    // If the interface is gone by now, the ioctl fails and the index stays 0.
    if (::ioctl(fd.get(), SIOCGIFINDEX, &req) == 0)
      c.index = static_cast<unsigned>(req.ifr_ifindex);
  }
  return list;
}

std::expected<LoadAverages, common::Error> HostMetrics::loadAverages() {
  return readParsed(procRoot_ / "loadavg", parseLoadAvg);
}

std::expected<int, common::Error> HostMetrics::processorCount() {
  // Rereads /proc/stat without touching the CPU reading that cpuPercent keeps. Zero cpuN lines is
  // an error, not a count.
  auto text = common::readFileText(procRoot_ / "stat");
  if (!text) return std::unexpected(text.error());
  int n = countProcessors(*text);
  if (n == 0) return std::unexpected(common::Error("no per-processor lines in /proc/stat"));
  return n;
}

}  // namespace hostsentry
