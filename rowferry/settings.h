// rowferry's settings: the YAML file named with -config, read once at start-up.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace rowferry {

// One table mapping of a configuration.
struct TableConfig {
  std::string name;            // source table, optionally schema.table; written verbatim into SQL
  std::string destTable;       // destination table, same rules; no fallback to `name`
  std::string keyField;        // unique, non-NULL source column: row key, order and update match
  std::string whereCondition;  // optional, added to the select with AND
  // destination column -> source column or SQL expression, in file order
  std::vector<std::pair<std::string, std::string>> fieldMap;
  std::vector<std::string> fileColumns;  // destination columns naming local files
};

// One record, two roles; which fields count depends on the list the entry sits in.
//  - In `configurations` it is a source database: `name` labels it, host..sslmode reach it,
//    `destDbname` names the database receiving its rows on every destination, `tables`
//    lists what to copy. Its `syncStatusField` is reported at load and otherwise unused.
//  - In `destinations` it is a destination server: host..sslmode reach it (and `host` is
//    also the SFTP host), `dbname`, when set, is a fixed database that overrides every
//    configuration's `destDbname`, `syncStatusField` names the status column in the
//    *source* tables that records this destination's progress, and `sftpUser` and
//    `sftpKeyFile` are the file-copy login.
struct DbConfig {
  std::string name;  // configuration label; "config<i>" when left out
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string dbname;
  std::string destDbname;
  std::string syncStatusField;  // "is_synced" when left out
  std::string sslmode;
  std::vector<TableConfig> tables;
  std::string sftpUser;
  std::string sftpKeyFile;
};

struct DaemonConfig {
  int intervalSeconds = 0;   // pause after each cycle; 0 means none
  bool intervalSet = false;  // interval_seconds is written in the file
  int batchSize = 0;         // rows per table, destination and cycle; 0 selects nothing
  int logMaxSize = 0;        // megabytes; 100 when 0
  int logMaxBackups = 0;     // 3 when 0
  int logMaxAge = 0;         // days; 28 when 0
  bool logCompress = false;
  // Host keys the SFTP connections accept (OpenSSH format, hashed names allowed); empty
  // means ~/.ssh/known_hosts of the user running the daemon.
  std::string knownHostsFile;
  // "ip:port" where Prometheus scrapes /metrics over HTTP; empty means no listener.
  std::string metricsListen;
};

struct Config {
  std::vector<DbConfig> configurations;
  std::vector<DbConfig> destinations;
  DaemonConfig daemon;
  // Keys that no record knows, as warning texts with the nearest known key; they are ignored.
  std::vector<std::string> unknownKeys;
};

struct LoadedConfig {
  Config config;
  std::string name;  // the configuration name, from the file name
};

// Fills a Config from YAML text. Keys are matched exactly and unknown keys ignored (and
// listed in `unknownKeys`); a value
// of the wrong kind or a key repeated within one mapping is an error naming its line.
std::expected<Config, common::Error> parseConfig(const std::string& text);

// A local file's whole text (the settings file, an SSH key). Errors are those of
// common::readFileText, but a directory's reads "read <path>: is a directory".
std::expected<std::string, common::Error> readLocalFile(const std::string& path);

// The settings file's final path element without its extension: site-a.yaml -> site-a.
std::string configurationName(std::string_view path);

// Daemon values that would leave the daemon running without ever copying a row (no
// batch_size) or looping without pause by accident (no interval_seconds), one line each; an
// explicit interval_seconds of 0 is a choice and passes. -check lists them, a start refuses
// them.
std::vector<std::string> daemonProblems(const DaemonConfig& d);

// Reads, checks and defaults the settings file, writing its progress lines with `log`.
// The error's message is the complete line to write before exiting with status 1.
using LogFn = void (*)(std::string_view);
std::expected<LoadedConfig, common::Error> loadConfig(const std::string& path, LogFn log);

}  // namespace rowferry
