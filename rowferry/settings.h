// rowferry's settings: the YAML file named with -config, read once at start-up.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rowferry {

// One table mapping of a configuration.
struct TableConfig {
  std::string name;        // source table, optionally schema.table; written verbatim into SQL
  std::string dest_table;  // destination table, same rules; no fallback to `name`
  std::string key_field;   // unique, non-NULL source column: row key, order and update match
  std::string where_condition;  // optional, added to the select with AND
  // destination column -> source column or SQL expression, in file order
  std::vector<std::pair<std::string, std::string>> field_map;
  std::vector<std::string> file_columns;  // destination columns naming local files
};

// A source database with its tables (a "configuration"), or a destination server.
struct DBConfig {
  std::string name;  // configuration label; "config<i>" when left out
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string dbname;       // destination: fixed database overriding every dest_dbname
  std::string dest_dbname;  // configuration: database receiving its rows on each destination
  std::string sync_status_field;  // destination: status column in the source tables
  std::string sslmode;
  std::vector<TableConfig> tables;
  std::string sftp_user;
  std::string sftp_key_file;
};

struct DaemonConfig {
  int interval_seconds = 0;  // pause after each cycle; 0 means none
  int batch_size = 0;        // rows per table, destination and cycle; 0 selects nothing
  int log_max_size = 0;      // megabytes; 100 when 0
  int log_max_backups = 0;   // 3 when 0
  int log_max_age = 0;       // days; 28 when 0
  bool log_compress = false;
  // Host keys the SFTP connections accept (OpenSSH format, hashed names allowed); empty
  // means ~/.ssh/known_hosts of the user running the daemon.
  std::string known_hosts_file;
};

struct Config {
  std::vector<DBConfig> configurations;
  std::vector<DBConfig> destinations;
  DaemonConfig daemon;
};

struct LoadedConfig {
  Config config;
  std::string name;  // the configuration name, from the file name
};

// Fills a Config from YAML text. Keys are matched exactly and unknown keys ignored; a value
// of the wrong kind or a key repeated within one mapping is an error naming its line.
std::expected<Config, std::string> parseConfig(const std::string& text);

// The settings file's final path element without its extension: site-a.yaml -> site-a.
std::string configurationName(std::string_view path);

// Reads, checks and defaults the settings file, writing its progress lines with `log`.
// The error is the complete line to write before exiting with status 1.
using LogFn = void (*)(std::string_view);
std::expected<LoadedConfig, std::string> loadConfig(const std::string& path, LogFn log);

}  // namespace rowferry
