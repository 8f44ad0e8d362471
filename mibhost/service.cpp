#include "mibhost/service.h"

#include <signal.h>

#include <csignal>

#include "mibhost/agentx/session.h"
#include "mibhost/handler.h"
#include "mibhost/log.h"
#include "mibhost/stop.h"

namespace mibhost {
namespace {

constexpr const char* kRegisteredLines[] = {
    "Mibhost registered successfully with snmpd",
    "Registered OIDs:",
    "  System Metrics:",
    "    .1.3.6.1.4.1.58213.1.1.0   - OS uptime (seconds)",
    "    .1.3.6.1.4.1.58213.1.2.0   - Root disk usage (%)",
    "    .1.3.6.1.4.1.58213.1.3.0   - Memory used (MB)",
    "    .1.3.6.1.4.1.58213.1.4.0   - netprobe status",
    "    .1.3.6.1.4.1.58213.1.5.0   - Total memory (MB)",
    "    .1.3.6.1.4.1.58213.1.6.0   - Available memory (MB)",
    "    .1.3.6.1.4.1.58213.1.7.0   - Load average (x100)",
    "    .1.3.6.1.4.1.58213.1.8.0   - Running processes",
    "    .1.3.6.1.4.1.58213.1.9.0   - Hostname",
    "    .1.3.6.1.4.1.58213.1.10.0  - Agent version",
    "  SCADA Assets (from database):",
    "    .1.3.6.1.4.1.58213.1.100.0.0     - Total asset count",
    "    .1.3.6.1.4.1.58213.1.100.1.<row> - UUID",
    "    .1.3.6.1.4.1.58213.1.100.2.<row> - Node Name",
    "    .1.3.6.1.4.1.58213.1.100.3.<row> - IP Address",
    "    .1.3.6.1.4.1.58213.1.100.4.<row> - Status (1=OK, 0=has alerts)",
    "    .1.3.6.1.4.1.58213.1.100.5.<row> - Category",
    "    .1.3.6.1.4.1.58213.1.100.6.<row> - Category OID",
    "    .1.3.6.1.4.1.58213.1.100.7.<row> - Alert Count",
    "  Alerts (nested under assets):",
    "    .1.3.6.1.4.1.58213.1.100.8.<asset_row>.<alert_row>.1 - Service Code",
    "    .1.3.6.1.4.1.58213.1.100.8.<asset_row>.<alert_row>.2 - Alias",
    "    .1.3.6.1.4.1.58213.1.100.8.<asset_row>.<alert_row>.3 - Alert Generated On (epoch)",
    "    .1.3.6.1.4.1.58213.1.100.8.<asset_row>.<alert_row>.4 - Status Detail",
};

}  // namespace

std::expected<void, Error> connectAndServe() {
  logf("Connecting to AgentX socket: %s", kMasterSocket);
  auto client = agentx::Client::dial("unix", kMasterSocket);
  if (!client) return std::unexpected(client.error());
  (*client)->setTimeout(kSessionTimeout);
  (*client)->setReconnectInterval(kReconnectInterval);

  auto session = (*client)->openSession();
  if (!session) return std::unexpected(session.error());  // the client closes as it goes

  TesselHandler handler;
  (*session)->setHandler(&handler);
  logf("Registering OID subtree: %s", oidText(baseOID()));
  if (auto registered = (*session)->registerSubtree(kPriority, baseOID()); !registered) {
    (void)(*session)->close(agentx::kReasonShutdown, kCloseWait);
    return std::unexpected(registered.error());
  }
  for (const char* line : kRegisteredLines) logf("%s", line);

  // From here on the two signals no longer end the process: we take them ourselves.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }

  logf("Shutting down...");
  // A request in progress gives up now (probe children killed, statements cancelled), and a
  // second signal ends the process at once, by its default action.
  requestStop();
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  (void)(*session)->close(agentx::kReasonShutdown, kCloseWait);
  return {};
}

}  // namespace mibhost
