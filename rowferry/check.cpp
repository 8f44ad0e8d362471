/*
 * Loads the settings with the same loader a start uses, then fills one CheckReport with every key
 * as it was read, the addresses and files the settings will reach, and every problem found along
 * the way. showEntry and showTable each list one entry's keys and flag sample values, file columns
 * missing from the field map, and names that do not parse as table names. checkSettings walks
 * configurations, their tables, destinations and the daemon section in that order, then lists what
 * will be used. The only files touched are the key and known-hosts files, opened read-only and
 * only when SFTP will be needed or they are named explicitly.
 */
#include "rowferry/check.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <set>

#include "common/fd.h"
#include "common/listen_address.h"
#include "rowferry/daemon.h"
#include "rowferry/settings.h"
#include "rowferry/sftp_session.h"
#include "rowferry/sql_name.h"

namespace rowferry {
namespace {

// The sample settings ship with this placeholder; a start would only fail later at login.
constexpr std::string_view kPlaceholder = "change me";

// Readability is proven by opening the file read-only, so permissions and ownership count just as
// they would for the daemon; a success adds nothing to the report.
void checkReadable(common::CheckReport& report, std::string_view what, const std::string& path) {
  if (auto fd = common::openFd(path, O_RDONLY); !fd)
    report.problem(fmt::format("{} cannot be read: {}", what, fd.error().message));
}

// An empty host and a port of 0 are shown as libpq would resolve them: host "", port 0, dbname
// "fieldbook" gives "(libpq default host):5432 database fieldbook". The database name is passed
// apart so callers can give the one derived for a destination.
std::string address(const DbConfig& d, std::string_view dbname) {
  return fmt::format("{}:{} database {}", d.host.empty() ? "(libpq default host)" : d.host,
                     d.port == 0 ? 5432 : d.port, dbname);
}

// `destination` picks the tail of keys: configurations end with dest_dbname, destinations with
// sftp_user and sftp_key_file. The password goes through report.secret so the printed text masks
// it.
void showEntry(common::CheckReport& report, const std::string& place, const DbConfig& d,
               bool destination) {
  // The placeholder test is an exact match, so a value differing by case or spacing is not
  // flagged.
  auto show = [&](std::string_view key, const std::string& value) {
    report.setting(fmt::format("{}.{}", place, key), value);
    if (value == kPlaceholder)
      report.problem(fmt::format("{}.{} still holds the sample value \"{}\"", place, key, value));
  };
  show("name", d.name);
  show("host", d.host);
  show("port", std::to_string(d.port));
  show("user", d.user);
  // The password bypasses `show` to stay masked, so its placeholder test is repeated here by hand.
  report.secret(place + ".password", d.password);
  if (d.password == kPlaceholder)
    report.problem(
        fmt::format("{}.password still holds the sample value \"{}\"", place, kPlaceholder));
  show("dbname", d.dbname);
  show("sslmode", d.sslmode);
  show("sync_status_field", d.syncStatusField);
  if (!destination) {
    show("dest_dbname", d.destDbname);
    return;
  }
  show("sftp_user", d.sftpUser);
  show("sftp_key_file", d.sftpKeyFile);
}

// Lists one table's keys and flags the problems that would make it skip or lose data every cycle.
void showTable(common::CheckReport& report, const std::string& place, const TableConfig& t) {
  report.setting(place + ".name", t.name);
  report.setting(place + ".dest_table", t.destTable);
  report.setting(place + ".key_field", t.keyField);
  report.setting(place + ".where_condition", t.whereCondition);
  std::string map;
  std::set<std::string> mapped;
  // Map keys are destination names, and `mapped` collects those, because file columns are named by
  // destination too. With field_map {id: id, attachment: path}, the printed value is "{id: id,
  // attachment: path}" in the map's own iteration order.
  for (const auto& [dest, src] : t.fieldMap) {
    map += fmt::format("{}{}: {}", map.empty() ? "" : ", ", dest, src);
    mapped.insert(dest);
  }
  report.setting(place + ".field_map", "{" + map + "}");
  report.setting(place + ".file_columns", fmt::format("[{}]", fmt::join(t.fileColumns, ", ")));
  // A file column is read from the selected row by its destination name; one left out of the
  // field map is never selected, so its files would never be copied.
  for (const auto& c : t.fileColumns)
    if (!mapped.contains(c))
      report.problem(fmt::format("file column \"{}\" in {} is not in its field_map", c, place));
  // A name that does not read as a table name is never written into a statement: its table
  // would be skipped every cycle.
  auto tableName = [&](const std::string& key, const std::string& name) {
    // An empty name is reported as such and not parsed, so each key yields at most one problem.
    if (name.empty())
      report.problem(place + "." + key + " is empty");
    else if (auto parsed = parseTableName(name); !parsed)
      report.problem(place + "." + key + ": " + parsed.error().message);
  };
  tableName("name", t.name);
  tableName("dest_table", t.destTable);
  // key_field is only tested for emptiness; it is not parsed as a name.
  if (t.keyField.empty()) report.problem(place + ".key_field is empty");
}

}  // namespace

// The callback given to loadConfig ignores whatever it is passed; problems come only from a failed
// load, unknownKeys and the checks below.
common::CheckReport checkSettings(const std::string& path) {
  common::CheckReport report;
  auto loaded = loadConfig(path, [](std::string_view) {});
  // A refused load yields a single problem and an otherwise empty report, since there is no Config
  // to list.
  if (!loaded) {
    report.problem(loaded.error().message);
    return report;
  }
  const Config& c = loaded->config;
  for (const auto& u : c.unknownKeys) report.problem(u);

  for (std::size_t i = 0; i < c.configurations.size(); ++i) {
    const DbConfig& src = c.configurations[i];
    std::string place = fmt::format("configurations[{}]", i);
    showEntry(report, place, src, false);
    for (std::size_t k = 0; k < src.tables.size(); ++k)
      showTable(report, fmt::format("{}.tables[{}]", place, k), src.tables[k]);
  }
  for (std::size_t j = 0; j < c.destinations.size(); ++j)
    showEntry(report, fmt::format("destinations[{}]", j), c.destinations[j], true);
  const DaemonConfig& d = c.daemon;
  // intervalSet tells an absent interval from an explicit 0, which daemonProblems treats as a
  // deliberate choice.
  report.setting("daemon.interval_seconds",
                 d.intervalSet ? std::to_string(d.intervalSeconds) : "(not set)");
  report.setting("daemon.batch_size", std::to_string(d.batchSize));
  for (auto& problem : daemonProblems(d)) report.problem(std::move(problem));
  // The log file's limits as the rolling writer applies them: 0 takes the default.
  auto orDefault = [](int value, int fallback) {
    return value == 0 ? fmt::format("{} (0 in the file)", fallback) : std::to_string(value);
  };
  report.setting("daemon.log_max_size", orDefault(d.logMaxSize, 100));
  report.setting("daemon.log_max_backups", orDefault(d.logMaxBackups, 3));
  report.setting("daemon.log_max_age", orDefault(d.logMaxAge, 28));
  report.setting("daemon.log_compress", d.logCompress ? "true" : "false");
  report.setting("daemon.known_hosts_file", d.knownHostsFile);
  report.setting("daemon.metrics_listen", d.metricsListen);

  // The log path is derived from the settings file's name: site.yaml leads to
  // .../rowferry/site/data-transfer.log.
  report.uses("log file", buildLogPath(loaded->name));
  for (const auto& src : c.configurations) {
    report.uses(fmt::format("source CONFIGURATION[{}]", src.name), address(src, src.dbname));
    // Every configuration is paired with every destination through destConfigFor, so a destination
    // without its own dbname shows the configuration's dest_dbname.
    for (std::size_t j = 0; j < c.destinations.size(); ++j) {
      DbConfig dest = destConfigFor(src, c.destinations[j]);
      report.uses(fmt::format("CONFIGURATION[{}]->DESTINATION[{}]", src.name, j),
                  address(dest, dest.dbname));
    }
  }
  // Every cycle dials SFTP for every destination, but only file columns need it: without
  // them a missing key or known-hosts file costs a warning line, not a row.
  bool filesCopied = false;
  // True once any table of any configuration names a file column.
  for (const auto& src : c.configurations)
    for (const auto& t : src.tables) filesCopied = filesCopied || !t.fileColumns.empty();
  for (std::size_t j = 0; j < c.destinations.size(); ++j) {
    const DbConfig& dest = c.destinations[j];
    std::string user = dest.sftpUser.empty() ? kDefaultSftpUser : dest.sftpUser;
    std::string key = dest.sftpKeyFile.empty() ? kDefaultSftpKeyFile : dest.sftpKeyFile;
    report.uses(fmt::format("SFTP for DESTINATION[{}]", j),
                fmt::format("{}@{}:22 with key {}", user, dest.host, key));
    // An explicitly named key is always checked; the default key only when some table copies
    // files.
    if (filesCopied || !dest.sftpKeyFile.empty())
      checkReadable(report, fmt::format("destinations[{}].sftp_key_file", j), key);
  }
  std::string knownHosts = d.knownHostsFile.empty() ? defaultKnownHostsFile() : d.knownHostsFile;
  report.uses("known hosts", knownHosts);
  if (filesCopied || !d.knownHostsFile.empty())
    checkReadable(report, "daemon.known_hosts_file", knownHosts);
  // metrics_listen is parsed only when set; a value without a port such as "localhost" becomes a
  // problem.
  if (!d.metricsListen.empty()) {
    report.uses("metrics", "http://" + d.metricsListen + "/metrics");
    if (auto listen = common::parseListenAddress(d.metricsListen); !listen)
      report.problem("daemon.metrics_listen: " + listen.error().message);
  }
  return report;
}

}  // namespace rowferry
