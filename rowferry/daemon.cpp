#include "rowferry/daemon.h"

#include <libpq-fe.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "common/directories.h"
#include "common/log_file.h"
#include "common/logf.h"
#include "common/service_notify.h"
#include "rowferry/db_session.h"
#include "rowferry/host_shortage.h"
#include "rowferry/index_upkeep.h"
#include "rowferry/sftp_session.h"
#include "rowferry/sync_batch.h"
#include "rowferry/watchdog.h"

namespace fs = std::filesystem;

namespace rowferry {

DbConfig destConfigFor(const DbConfig& configuration, const DbConfig& destination) {
  DbConfig d = destination;
  if (d.dbname.empty()) d.dbname = configuration.destDbname;
  return d;
}

namespace {

std::string cleanPath(const std::string& path) {
  // Lexical cleaning as the log path needs it: drop empty and "." levels, resolve "..".
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

// Database connection slots, owned by the cycle for the life of the process. If the cycle
// is ever left by a fault that unwinds it, the destructor closes what is open, as the log
// tells (after the SFTP slots, which the cycle declares after them).
struct DbSlots {
  const Config& config;
  std::vector<DbConn> source;
  std::vector<std::vector<DbConn>> dest;  // [configuration][destination]

  explicit DbSlots(const Config& c)
      : config(c), source(c.configurations.size()), dest(c.configurations.size()) {
    for (auto& row : dest) row.resize(c.destinations.size());
  }

  ~DbSlots() {
    for (std::size_t i = 0; i < source.size(); ++i)
      if (source[i]) {
        common::logf("🔌 Closing CONFIGURATION[%s] connection", config.configurations[i].name);
        source[i].close();
      }
    for (std::size_t i = 0; i < dest.size(); ++i)
      for (std::size_t j = 0; j < dest[i].size(); ++j)
        if (dest[i][j]) {
          common::logf("🔌 Closing CONFIGURATION[%s]->DESTINATION[%d] connection",
                       config.configurations[i].name, j);
          dest[i][j].close();
        }
  }
};

// One SFTP connection slot per destination.
struct SftpSlots {
  std::vector<SftpSlot> slot;
  explicit SftpSlots(std::size_t n) : slot(n) {}
  ~SftpSlots() {
    for (std::size_t j = 0; j < slot.size(); ++j)
      if (slot[j]) {
        common::logf("🔌 Closing SFTP connection for DESTINATION[%d]", j);
        slot[j].reset();
      }
  }
};

}  // namespace

std::string buildLogPath(const std::string& configName) {
  return cleanPath(std::string(kLogBaseDir) + "/" + configName + "/" + kLogFileName);
}

std::expected<void, common::Error> setupLogging(const std::string& logFile,
                                                const DaemonConfig& daemon) {
  // The log directory is made here with rwxr-xr-x, so that a failure gets its own line;
  // directories the rolling file makes later (after a removal) get its 0744.
  fs::path dir = fs::path(logFile).parent_path();
  if (auto made = common::makeDirectories(dir, static_cast<fs::perms>(0755)); !made)
    return std::unexpected(
        made.error().wrap(fmt::sprintf("❌ Failed to create log directory %s", dir.string())));
  common::RollingFileOptions o{
      .path = logFile,
      .maxSize = daemon.logMaxSize > 0 ? daemon.logMaxSize : 100,
      .maxBackups = daemon.logMaxBackups > 0 ? daemon.logMaxBackups : 3,
      .maxAgeDays = daemon.logMaxAge > 0 ? daemon.logMaxAge : 28,
      .compress = daemon.logCompress,
      .fileMode = static_cast<fs::perms>(0644),
      .dirMode = static_cast<fs::perms>(0744),
  };
  common::attachLogFile(common::programLog(), o);
  common::logf("📁 Logging to file: %s (max: %dMB, backups: %d, age: %dd, compress: %s)", logFile,
               o.maxSize, o.maxBackups, o.maxAgeDays, common::boolText(o.compress));
  return {};
}

namespace {

// What every phase of the cycle works with. The SFTP slots close before the database slots.
struct CycleContext {
  const Config& config;
  Metrics& metrics;
  DbSlots db;
  SftpSlots sftp;
  std::string knownHosts;
  // Per destination: why its SFTP connection is missing this cycle, when the cause was a
  // shortage of this host.
  std::vector<std::optional<common::Error>> sftpShortage;
  // Per (configuration, destination, table): the source has refused a status update of the
  // table, so its batches first ask whether it takes them (sync_batch.h).
  std::map<std::tuple<std::size_t, std::size_t, std::size_t>, bool> refusesUpdates;
  // This cycle's "CONFIGURATION[a] refuses status updates of t", for the status line.
  std::set<std::string> refusals;
  // This cycle's tables found locked by another session, each logged once (sync_batch.h).
  std::set<std::string> lockedTold;

  // systemd's status line while the cycle works: what it is doing or has just met, then the
  // connections as they are now.
  void tell(const std::string& doing) const { common::notifyStatus(metrics.statusLine(doing)); }
};

// A connection that libpq has found broken (its last statement failed for that).
bool broken(const DbConn& conn) {
  return !conn || PQstatus(conn.get()) != CONNECTION_OK;
}

// The start-up pass over the source databases, each on a connection of its own.
void checkIndexes(const Config& config) {
  common::logLine("🔍 Starting performance index check on source databases...");
  for (const auto& src : config.configurations) {
    auto conn = openDb(src, kReadAppName);
    if (!conn) {
      common::logf("⚠️ Skipping index check for CONFIGURATION[%s]: connection unavailable - %s",
                   src.name, conn.error().message);
      continue;
    }
    ensurePerformanceIndexes(*conn, src, config.destinations);
    conn->close();
    common::logf("✅ Index check completed for CONFIGURATION[%s]", src.name);
  }
  common::logLine("✅ All index checks completed");
}

void connectSources(CycleContext& c) {
  for (std::size_t i = 0; i < c.config.configurations.size(); ++i) {
    keepAlive();
    const DbConfig& src = c.config.configurations[i];
    std::string label = fmt::sprintf("CONFIGURATION[%s]", src.name);
    auto up = ensureConnection(c.db.source[i], src, label, kReadAppName, [&] {
      c.metrics.sourceUp(i, false);
      c.tell("connecting to " + label);
    });
    c.metrics.sourceUp(i, up.has_value());
    if (!up) {
      common::logf("⚠️ Skipping CONFIGURATION[%s] this cycle: connection unavailable",
                   src.name);
      c.tell(label + " unavailable: " + up.error().message);
    }
  }
}

void connectSftp(CycleContext& c) {
  for (std::size_t j = 0; j < c.config.destinations.size(); ++j) {
    keepAlive();
    const std::string label = fmt::sprintf("SFTP for DESTINATION[%d]", j);
    auto kept = ensureSftpConnection(c.sftp.slot[j], c.config.destinations[j], c.knownHosts, [&] {
      c.metrics.sftpUp(j, false);
      c.tell("connecting to " + label);
    });
    c.metrics.sftpUp(j, kept.has_value());
    c.sftpShortage[j].reset();
    if (!kept) {
      common::logf("⚠️ SFTP connection unavailable for DESTINATION[%d] this cycle: %s", j,
                   kept.error().message);
      if (isShortage(kept.error())) c.sftpShortage[j] = kept.error();
      c.tell(label + " unavailable: " + kept.error().message);
    }
  }
}

// Configuration i's tables towards destination j.
void syncPair(CycleContext& c, std::size_t i, std::size_t j) {
  const DbConfig& src = c.config.configurations[i];
  DbConfig destConfig = destConfigFor(src, c.config.destinations[j]);
  std::string label =
      fmt::sprintf("CONFIGURATION[%s]->DESTINATION[%d](%s)", src.name, j, destConfig.dbname);
  keepAlive();
  auto up = ensureConnection(c.db.dest[i][j], destConfig, label, kUpdateAppName, [&] {
    c.metrics.destinationUp(i, j, false);
    c.tell("connecting to " + label);
  });
  c.metrics.destinationUp(i, j, up.has_value());
  if (!up) {
    common::logf(
        "⚠️ Skipping CONFIGURATION[%s]->DESTINATION[%d] this cycle: connection unavailable",
        src.name, j);
    c.tell(label + " unavailable: " + up.error().message);
    return;
  }
  common::logf("🔄 Syncing CONFIGURATION[%s] to DESTINATION[%d] (database: %s)...", src.name, j,
               destConfig.dbname);
  const std::string sourceLabel = fmt::sprintf("CONFIGURATION[%s]", src.name);
  for (std::size_t t = 0; t < src.tables.size(); ++t) {
    keepAlive();
    // The status column is always the destination's, never the configuration's.
    BatchContext batch{.srcDb = c.db.source[i],
                       .dstDb = c.db.dest[i][j],
                       .tbl = src.tables[t],
                       .batchSize = c.config.daemon.batchSize,
                       .syncStatusField = c.config.destinations[j].syncStatusField,
                       .sftpClient = c.sftp.slot[j].get(),
                       .sftpShortage = c.sftpShortage[j] ? &*c.sftpShortage[j] : nullptr,
                       .sourceLabel = sourceLabel,
                       .sourceRefusesUpdates = &c.refusesUpdates[{i, j, t}],
                       .lockedTold = &c.lockedTold};
    BatchTally tally = syncBatch(batch);
    c.metrics.addBatch(i, j, t, tally);
    // A connection that broke during the batch is down from now on, not only once the next
    // cycle's check finds it so.
    const std::string& table = src.tables[t].name;
    if (broken(c.db.source[i])) {
      c.metrics.sourceUp(i, false);
      c.tell(fmt::sprintf("CONFIGURATION[%s] connection lost during the batch of %s", src.name,
                          table));
    }
    if (broken(c.db.dest[i][j])) {
      c.metrics.destinationUp(i, j, false);
      c.tell(label + " connection lost during the batch of " + table);
    }
    if (c.sftp.slot[j] && !isOpen(*c.sftp.slot[j])) {
      c.metrics.sftpUp(j, false);
      c.tell(fmt::sprintf("SFTP for DESTINATION[%d] lost during the batch of %s", j, table));
    }
    if (tally.updatesRefused) {
      std::string refusal = sourceLabel + " refuses status updates of " + table;
      c.tell(refusal);
      c.refusals.insert(std::move(refusal));
    }
    if (tally.destinationAway)
      c.tell(label + " cannot take rows of " + table + " for now: " + passingRefusalLog().causes());
    if (tally.hostShort)
      c.tell("rows of " + table +
             " left pending, this host is short of resources: " + shortageLog().causes());
  }
}

void syncPairs(CycleContext& c) {
  for (std::size_t i = 0; i < c.config.configurations.size(); ++i) {
    if (!c.db.source[i]) continue;
    for (std::size_t j = 0; j < c.config.destinations.size(); ++j) syncPair(c, i, j);
  }
}

}  // namespace

void runCycles(const Config& config, Metrics& metrics) {
  const auto& daemon = config.daemon;
  CycleContext c{
      .config = config,
      .metrics = metrics,
      .db = DbSlots(config),
      .sftp = SftpSlots(config.destinations.size()),
      .knownHosts = daemon.knownHostsFile.empty() ? defaultKnownHostsFile() : daemon.knownHostsFile,
      .sftpShortage = std::vector<std::optional<common::Error>>(config.destinations.size()),
      .refusesUpdates = {},
      .refusals = {},
      .lockedTold = {},
  };
  common::notifyStatus("checking the partial indexes of the source tables");
  common::logf(
      "🟢 Sync daemon started (interval %ds, batch %d, %d configuration(s), %d destination(s))",
      daemon.intervalSeconds, daemon.batchSize, config.configurations.size(),
      config.destinations.size());
  common::logLine("ℹ️ Database connections will be established on-demand during sync cycles");
  checkIndexes(config);
  startWatchdog();
  common::notifyReady();
  common::notifyStatus("index check done; first cycle running");

  for (;;) {
    const auto cycleStart = std::chrono::steady_clock::now();
    shortageLog().forget();
    passingRefusalLog().forget();
    c.refusals.clear();
    c.lockedTold.clear();
    connectSources(c);
    connectSftp(c);
    syncPairs(c);
    metrics.cycleDone(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - cycleStart).count());
    std::string status = metrics.statusLine();
    if (std::string causes = shortageLog().causes(); !causes.empty())
      status += "; rows left pending, this host is short of resources: " + causes;
    if (std::string causes = passingRefusalLog().causes(); !causes.empty())
      status += "; rows left pending, a destination cannot take them for now: " + causes;
    for (const auto& refusal : c.refusals) status += "; " + refusal;
    common::notifyStatus(status);

    common::logf("⏸ Sleeping %d seconds…", daemon.intervalSeconds);
    pauseAlive(std::chrono::seconds(std::max(daemon.intervalSeconds, 0)));
  }
}

}  // namespace rowferry
