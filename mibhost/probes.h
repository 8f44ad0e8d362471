// Host metric probes: each runs a fixed command (or asks the kernel) and never fails; a
// failure gives the probe's fallback value (0, or "unknown" for the host name).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mibhost {

inline constexpr const char* kUptimeCommand = "cut -d. -f1 /proc/uptime 2>/dev/null || echo 0";
inline constexpr const char* kRootDiskCommand = "df / | awk 'NR==2 {print $5}' | tr -d '%'";
inline constexpr const char* kMemUsedCommand =
    "free -m 2>/dev/null | awk '/Mem:/ {print $3}' || echo 0";
inline constexpr const char* kMemTotalCommand =
    "free -m 2>/dev/null | awk '/Mem:/ {print $2}' || echo 0";
inline constexpr const char* kMemAvailableCommand =
    "free -m 2>/dev/null | awk '/Mem:/ {print $7}' || echo 0";
inline constexpr const char* kLoadCommand =
    "cat /proc/loadavg 2>/dev/null | awk '{print $1}' || echo 0";
inline constexpr const char* kProcessesCommand = "ps aux 2>/dev/null | wc -l";

struct CommandResult {
  bool started = false;
  int exitStatus = -1;  // -1 when killed by a signal or not started
  std::string output;   // standard output, whole
};

// Runs argv[0] found through PATH with empty standard input, standard error discarded, and
// waits for it. The child starts with default signal handling and no blocked signals, in a
// process group of its own, which is killed (and the child reaped) once shutdown begins.
CommandResult runCommand(const std::vector<std::string>& argv);

// Trimmed text as a decimal integer (optional sign, digits only, saturating at 64 bits),
// then its low 32 bits; anything else gives 0.
std::int32_t parseIntegerOutput(std::string_view text);

// Trimmed text as a double times 100, truncated toward zero; unparsable text gives 0.
std::int32_t parseLoadAverage(std::string_view text);

// 1 when systemctl exited 0 and printed exactly "active" (trimmed), else 0.
std::int32_t parseNetprobeStatus(const CommandResult& r);

std::int32_t osUptimeSeconds();
std::int32_t rootDiskUsagePercent();
std::int32_t memoryUsedMb();
std::int32_t netprobeStatus();
std::int32_t memoryTotalMb();
std::int32_t memoryAvailableMb();
std::int32_t loadAverage();
std::int32_t runningProcesses();
std::string getHostname();

}  // namespace mibhost
