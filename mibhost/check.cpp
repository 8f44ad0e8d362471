/*
 * Implements the setup check. It records every fixed setting and used resource in a CheckReport,
 * then inspects the AgentX socket, the PostgreSQL socket directory and its socket file, and each
 * probe program on the search path. It uses only stat and access, so nothing is connected to or
 * run. Problems are appended in that order, and callers compare the list in order. startPlaces
 * supplies the places a real start uses, and tests pass their own CheckPlaces.
 */
#include "mibhost/check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "mibhost/asset_store.h"
#include "mibhost/handler.h"
#include "mibhost/probes.h"
#include "mibhost/service.h"

namespace mibhost {
namespace {

namespace fs = std::filesystem;

// Programs the probe pipelines start (bash runs the pipelines themselves).
constexpr const char* kProbePrograms[] = {"bash", "cut", "df", "awk", "tr",
                                          "free", "cat", "ps", "wc",  "systemctl"};

// Splits the path on ':' and tests each directory for an executable entry with access(X_OK). An
// empty entry means the current directory, and `start <= size` lets a trailing colon or an empty
// path still yield that entry. For example, "/a::/b" checks "/a", "." and "/b". A file without an
// execute bit is treated as absent.
bool onSearchPath(const std::string& program, const std::string& searchPath) {
  std::size_t start = 0;
  while (start <= searchPath.size()) {
    std::size_t end = searchPath.find(':', start);
    if (end == std::string::npos) end = searchPath.size();
    std::string dir = searchPath.substr(start, end - start);
    if (dir.empty()) dir = ".";
    if (::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Reports at most one problem per call: the first failure found among missing, not a socket, and
// not readable and writable. For a failed stat or access, errno's text is included.
void checkAgentxSocket(const fs::path& path, common::CheckReport& report) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    report.problem("AgentX socket " + path.string() + ": " + std::strerror(errno) +
                   " (is snmpd running with \"master agentx\" and agentXSocket " + path.string() +
                   "?)");
    return;
  }
  if (!S_ISSOCK(st.st_mode)) {
    report.problem("AgentX socket " + path.string() + " is not a socket");
    return;
  }
  // Connecting to a Unix socket needs write permission on it.
  if (::access(path.c_str(), R_OK | W_OK) != 0)
    report.problem("AgentX socket " + path.string() + ": " + std::strerror(errno) +
                   " (mibhost needs read and write access; snmpd's agentXPerms sets it)");
}

// A missing or non-directory folder stops the check before the socket file is looked at. For the
// socket file, a failed stat and a non-socket entry give the same single problem, without errno.
void checkDatabaseSocket(const fs::path& dir, common::CheckReport& report) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    report.problem("PostgreSQL socket directory " + dir.string() + ": " + std::strerror(errno));
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    report.problem("PostgreSQL socket directory " + dir.string() + " is not a directory");
    return;
  }
  const fs::path socket = dir / kDatabaseSocketFile;
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
    report.problem("no PostgreSQL server socket " + socket.string() +
                   " (is the server running and listening on port 5432?)");
}

}  // namespace

// When PATH is unset the search path is empty, and onSearchPath then checks only the current
// directory.
CheckPlaces startPlaces() {
  const char* path = std::getenv("PATH");
  return {.agentxSocket = kMasterSocket,
          .databaseSocketDir = kDatabaseSocketDir,
          .searchPath = path ? path : ""};
}

// Settings and uses are filled in before any check, so they are printed whether or not problems
// are found.
common::CheckReport checkSetup(const CheckPlaces& places) {
  common::CheckReport report;
  report.setting("agentx socket", places.agentxSocket.string());
  report.setting("subtree", oidText(baseOid()));
  report.setting("priority", std::to_string(kPriority));
  report.setting("session timeout", std::to_string(kSessionTimeout.count()) + "s");
  report.setting("retry interval", std::to_string(kRestartDelay.count()) + "s");
  report.setting("reconnect interval", std::to_string(kReconnectInterval.count()) + "s");
  report.setting("database", kConnectionString);
  report.setting("database connect timeout", std::to_string(kConnectTimeout.count()) + "s");
  report.setting("probe .1.0 uptime", kUptimeCommand);
  report.setting("probe .2.0 root disk", kRootDiskCommand);
  report.setting("probe .3.0 memory used", kMemUsedCommand);
  report.setting("probe .4.0 netprobe", "systemctl is-active netprobe");
  report.setting("probe .5.0 memory total", kMemTotalCommand);
  report.setting("probe .6.0 memory available", kMemAvailableCommand);
  report.setting("probe .7.0 load", kLoadCommand);
  report.setting("probe .8.0 processes", kProcessesCommand);
  report.setting("version (.10.0)", kVersion);

  report.uses("log", "standard error");
  report.uses("AgentX master", places.agentxSocket.string() + " (Unix socket)");
  report.uses("PostgreSQL", (places.databaseSocketDir / kDatabaseSocketFile).string() +
                                ", database fieldbook, user postgres");
  std::string programs;
  // The separator is added only before names after the first, giving "bash cut df ...".
  for (const char* p : kProbePrograms) programs += (programs.empty() ? "" : " ") + std::string(p);
  report.uses("probe programs", programs);

  checkAgentxSocket(places.agentxSocket, report);
  checkDatabaseSocket(places.databaseSocketDir, report);
  // Each program missing from the path adds its own problem, in kProbePrograms order.
  for (const char* p : kProbePrograms)
    if (!onSearchPath(p, places.searchPath))
      report.problem(std::string("probe program \"") + p + "\" not found on the search path");
  return report;
}

// These lines are printed verbatim for -h, and Usage.NamesTheFixedPlaces looks for its paths and
// option names.
std::string usageText() {
  return R"(Usage: mibhost [-h | -help | -version | -check]

An AgentX sub-agent of the local snmpd serving host values and the SCADA asset and alert
tables of the PostgreSQL database fieldbook under .1.3.6.1.4.1.58213.1.
Without options it registers with snmpd and serves until SIGINT or SIGTERM.

  -h, -help   print this text and exit
  -version    print the version and exit
  -check      print the fixed values it uses, check the AgentX socket, the PostgreSQL
              socket and the probe programs without connecting, and exit 1 on a problem

There is no settings file. Fixed values:
  AgentX master   /var/agentx/master (Unix socket; snmpd "master agentx")
  PostgreSQL      /var/run/postgresql/.s.PGSQL.5432, database fieldbook, user postgres,
                  no password, no TLS
  probes          bash pipelines and "systemctl is-active netprobe"
  log             standard error (no log file)
No network ports are opened.
)";
}

}  // namespace mibhost
