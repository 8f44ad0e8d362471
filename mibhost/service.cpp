#include "mibhost/service.h"

#include <fmt/printf.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <thread>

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

// Tells systemd from the client's heartbeat that it is alive (WATCHDOG=1) and how the
// session is doing (STATUS=), at most once a second, and at once when the connection state
// changes.
class SystemdReport {
 public:
  explicit SystemdReport(const agentx::Client& client) : client_(client) {}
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
  const agentx::Client& client_;
  std::chrono::steady_clock::time_point last_{};
  bool connected_ = true;
  std::string status_;
};

// Once registered, SIGINT and SIGTERM no longer end the process at once: a thread of their
// own takes the first, says so and makes every wait give up (the client's loop, a probe, a
// statement), so that the session is closed; a second one ends the process by its default
// action. Called on the main thread before any other thread starts, so that no other
// thread takes the signals.
void takeStopSignals() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  std::thread([] {
    common::waitForStopSignal();
    common::logf("Shutting down...");
    common::notifyStopping();
    common::requestStop();
    // This thread alone now lets the signals through, so it stays.
    common::restoreStopSignals();
    for (;;) ::pause();
  }).detach();
}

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
  client->setTimeout(kSessionTimeout);
  client->setReconnectInterval(kReconnectInterval);

  TesselHandler handler;
  SystemdReport report(*client);
  const agentx::Client::Hooks hooks{
      .registered =
          [&] {
            for (const char* line : kRegisteredLines) common::logf("%s", line);
            common::notifyStatus(statusLine(client->stats()));
            takeStopSignals();
          },
      .beat = [&] { report.beat(); },
      .beatEvery = kHeartbeat,
  };
  if (auto served = client->run(handler, baseOid(), kPriority, hooks); !served) {
    // A session opened but refused its registration is closed again.
    (void)client->close(agentx::kReasonShutdown, kCloseWait);
    return std::unexpected(served.error());
  }
  common::notifyStatus("shutting down");
  (void)client->close(agentx::kReasonShutdown, kCloseWait);
  return {};
}

}  // namespace mibhost
