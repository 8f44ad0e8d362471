#include "mibhost/service.h"

#include <fmt/printf.h>

#include <memory>

#include "common/logf.h"
#include "common/service_notify.h"
#include "common/stop_signals.h"
#include "mibhost/agentx/session.h"
#include "mibhost/handler.h"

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

// Tells systemd from the dispatcher's heartbeat that it is alive (WATCHDOG=1) and how the
// session is doing (STATUS=), at most once a second, and at once when the connection state
// changes.
class SystemdReport {
 public:
  explicit SystemdReport(agentx::Client& client) : client_(client) {}
  void beat() {
    const auto now = std::chrono::steady_clock::now();
    const agentx::Client::Stats stats = client_.stats();
    if (stats.connected == connected_ && now - last_ < kNotifyEvery) return;
    last_ = now;
    common::notifyWatchdog();
    std::string status = statusLine(stats);
    if (status != status_) common::notifyStatus(status);
    status_ = std::move(status);
    connected_ = stats.connected;
  }

 private:
  agentx::Client& client_;
  std::chrono::steady_clock::time_point last_{};
  bool connected_ = true;
  std::string status_;
};

}  // namespace

std::string statusLine(const agentx::Client::Stats& stats) {
  std::string line =
      stats.connected ? fmt::sprintf("registered with snmpd on %s", kMasterSocket)
                      : fmt::sprintf("connection to snmpd on %s lost, reconnecting", kMasterSocket);
  line += fmt::sprintf("; %d requests answered", stats.answered);
  if (stats.reconnects > 0) line += fmt::sprintf(", %d reconnects", stats.reconnects);
  return line;
}

std::expected<void, Error> connectAndServe() {
  common::logf("Connecting to AgentX socket: %s", kMasterSocket);
  auto client = agentx::Client::dial("unix", kMasterSocket);
  if (!client) return std::unexpected(client.error());
  (*client)->setTimeout(kSessionTimeout);
  (*client)->setReconnectInterval(kReconnectInterval);

  auto session = (*client)->openSession();
  if (!session) return std::unexpected(session.error());  // the client closes as it goes

  TesselHandler handler;
  (*session)->setHandler(&handler);
  common::logf("Registering OID subtree: %s", oidText(baseOid()));
  if (auto registered = (*session)->registerSubtree(kPriority, baseOid()); !registered) {
    (void)(*session)->close(agentx::kReasonShutdown, kCloseWait);
    return std::unexpected(registered.error());
  }
  for (const char* line : kRegisteredLines) common::logf("%s", line);
  common::notifyStatus(statusLine((*client)->stats()));
  // Shared with the dispatcher thread, which may outlive this frame until the client closes.
  auto report = std::make_shared<SystemdReport>(**client);
  (*client)->setHeartbeat(kHeartbeat, [report] { report->beat(); });

  // From here on the two signals no longer end the process: we take them ourselves.
  common::waitForStopSignal();

  common::logf("Shutting down...");
  common::notifyStopping();
  common::notifyStatus("shutting down");
  // A request in progress gives up now (probe children killed, statements cancelled), and a
  // second signal ends the process at once, by its default action.
  common::requestStop();
  common::restoreStopSignals();
  (void)(*session)->close(agentx::kReasonShutdown, kCloseWait);
  return {};
}

}  // namespace mibhost
