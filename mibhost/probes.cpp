/*
 * Runs the probes' commands as child processes and turns their output into 32-bit values.
 * runCommand is the one path that spawns a child. It captures standard output through a pipe and
 * waits with common::waitReady, so that a stop request kills the child's whole process group. Once
 * a child has started, it is always reaped. The parsers map any unexpected text to 0 instead of
 * failing. Each probe pairs a fixed command from probes.h with one of these parsers.
 */
#include "mibhost/probes.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <limits>

#include "common/fd.h"
#include "common/log_line.h"
#include "common/stop_signals.h"

extern char** environ;

namespace mibhost {
namespace {

// Text that is all whitespace gives the empty view; "  42 \n" gives "42".
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

// Owns a posix_spawn attribute and file-action pair.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  // The destructor frees both objects on every return from runCommand, a failed spawn included.
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  // Copying is deleted so that each posix_spawn object is destroyed exactly once.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The exit status is ignored, so only the output counts. A command that never starts leaves empty
// output and gives 0.
std::int32_t runBash(const char* command) {
  return parseIntegerOutput(runCommand({"bash", "-c", command}).output);
}

}  // namespace

CommandResult runCommand(const std::vector<std::string>& argv) {
  CommandResult result;
  // Once shutdown has begun nothing is spawned, and the result stays not started with exitStatus
  // -1.
  if (common::stopRequested()) return result;
  int fds[2];
  // With close-on-exec set, the child gets the pipe only through the dup2 onto descriptor 1, so it
  // holds no copy of the read end.
  if (::pipe2(fds, O_CLOEXEC) != 0) return result;
  common::Fd readEnd(fds[0]);
  common::Fd writeEnd(fds[1]);

  SpawnSetup s;
  // File actions run in the child in this order: standard input from /dev/null, standard output
  // onto the pipe, standard error to /dev/null.
  posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&s.actions, writeEnd.get(), 1);
  posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);
  // Our threads block SIGINT/SIGTERM and the process ignores SIGPIPE; children must not
  // inherit that, or a pipeline such as `ps aux | wc -l` behaves differently.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &defaults);
  // A process group of its own, so that shutdown can kill the whole pipeline.
  posix_spawnattr_setpgroup(&s.attr, 0);
  // Each attribute set above takes effect only when its flag is set here.
  posix_spawnattr_setflags(&s.attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  // The argv strings outlive the spawn call, so these pointers stay valid while it runs.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // If the spawn fails, for example when the program is not on PATH, there is no child to reap and
  // started stays false.
  if (posix_spawnp(&pid, args[0], &s.actions, &s.attr, args.data(), environ) != 0) return result;
  result.started = true;
  // The parent's write end must be closed, or read would never see end of file after the child
  // exits.
  writeEnd.reset();
  // Lines held for the request go out while the child runs.
  common::Unheld waiting;
  // Readable once the child has ended (pidfd_open sets close-on-exec itself).
  common::Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  // At shutdown the child and everything it started (its process group) are killed, so
  // that a hung command cannot hold the process.
  bool killed = false;
  // A negative pid sends SIGKILL to the whole process group made at spawn, so in `sleep 30 | cat`
  // the sleep dies along with bash.
  auto stopChild = [&] {
    ::kill(-pid, SIGKILL);
    killed = true;
  };
  char buf[4096];
  // Reads until end of file, a read error or a stop request; a read interrupted by a signal is
  // retried.
  while (!killed) {
    // On a stop request the child is killed rather than waited for, and any output already read is
    // kept.
    if (common::waitReady(readEnd.get(), POLLIN) == common::WaitResult::Stopped) {
      stopChild();
      break;
    }
    ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n > 0) {
      result.output.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A read of 0 means every writer has closed the pipe. Any other error also ends the loop,
      // keeping whatever output has arrived.
      break;
    }
  }
  // A child may close its output and still run on.
  if (!killed && exited && common::waitReady(exited.get(), POLLIN) == common::WaitResult::Stopped)
    stopChild();
  int status = 0;
  // The child is reaped on every path after a start, including after a kill, so no zombie is left.
  // An interrupted wait is retried.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A death by signal, including the SIGKILL above, leaves exitStatus at -1.
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  return result;
}

std::int32_t parseIntegerOutput(std::string_view text) {
  text = trimSpace(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A bare sign, or text that is empty after trimming, gives 0.
  if (text.empty()) return 0;
  std::int64_t value = 0;
  for (char c : text) {
    // Any character other than a digit after the optional sign makes the result 0, so "955.31",
    // "42%" and "1\n2\n" all give 0.
    if (c < '0' || c > '9') return 0;
    int digit = c - '0';
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    // The value is built toward the sign's direction, so -2^63 is reachable. The test before each
    // step clamps the value instead of letting it overflow.
    if (!negative) {
      value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
    } else {
      value = value < (kMin + digit) / 10 ? kMin : value * 10 - digit;
    }
  }
  // Keeps the low 32 bits. "4294967297" (2^32+1) gives 1, "2147483648" gives -2147483648, and the
  // clamped 2^63-1 gives -1.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
}

std::int32_t parseLoadAverage(std::string_view text) {
  text = trimSpace(text);
  // from_chars accepts a leading minus but not a plus, so the plus is removed here; "+3" gives
  // 300.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A partial parse such as "1.5x" gives 0, not 1.5.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 0;
  // In binary floating point, 0.57 times 100 is slightly below 57, so truncation gives 56.
  double scaled = std::trunc(value * 100);
  // Out-of-range values saturate rather than overflow the conversion.
  if (std::isnan(scaled)) return 0;
  // "1e30" gives 2147483647 here.
  if (scaled >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (scaled <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(scaled);
}

// The exit status and the text must both agree. "activating", "Active", or "active" with exit 1
// all give 0.
std::int32_t parseNetprobeStatus(const CommandResult& r) {
  if (!r.started || r.exitStatus != 0) return 0;
  return trimSpace(r.output) == "active" ? 1 : 0;
}

// These probes give 0 whenever their pipeline prints nothing that parses as an integer.
std::int32_t osUptimeSeconds() {
  return runBash(kUptimeCommand);
}
std::int32_t rootDiskUsagePercent() {
  return runBash(kRootDiskCommand);
}
std::int32_t memoryUsedMb() {
  return runBash(kMemUsedCommand);
}
std::int32_t memoryTotalMb() {
  return runBash(kMemTotalCommand);
}
std::int32_t memoryAvailableMb() {
  return runBash(kMemAvailableCommand);
}
std::int32_t runningProcesses() {
  return runBash(kProcessesCommand);
}

// Runs systemctl directly, without a shell, so that parseNetprobeStatus sees systemctl's own exit
// status.
std::int32_t netprobeStatus() {
  return parseNetprobeStatus(runCommand({"systemctl", "is-active", "netprobe"}));
}

// Uses runCommand rather than runBash because the value is a decimal fraction, read by
// parseLoadAverage.
std::int32_t loadAverage() {
  return parseLoadAverage(runCommand({"bash", "-c", kLoadCommand}).output);
}

std::string getHostname() {
  struct utsname u {};
  // The node name comes from the kernel through uname, with no child process; only a failing uname
  // gives "unknown".
  if (::uname(&u) != 0) return "unknown";
  return u.nodename;
}

}  // namespace mibhost
