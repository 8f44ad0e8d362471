#include "rowferry/settings.h"

#include <fmt/printf.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

namespace rowferry {
namespace {

std::string where(const YAML::Node& node) {
  const auto& m = node.Mark();
  if (m.is_null()) return "";
  return fmt::format("line {}, column {}: ", m.line + 1, m.column + 1);
}

// The first problem found while filling the records; later reads just return empty values.
struct Problems {
  std::string first;
  void add(std::string message) {
    if (first.empty()) first = std::move(message);
  }
};
thread_local Problems* problems = nullptr;

void fail(const YAML::Node& node, std::string_view key, std::string_view what) {
  problems->add(fmt::format("{}{}: {}", where(node), key, what));
}

std::string_view kindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Map:
      return "a mapping";
    default:
      return "a single value";
  }
}

// Repeated keys are legal for yaml-cpp but make the meaning of a file ambiguous.
void rejectRepeatedKeys(const YAML::Node& node) {
  if (node.IsMap()) {
    std::set<std::string> seen;
    for (const auto& kv : node) {
      if (kv.first.IsScalar() && !seen.insert(kv.first.Scalar()).second)
        problems->add(fmt::format("{}key \"{}\" is repeated in this mapping", where(kv.first),
                                  kv.first.Scalar()));
      rejectRepeatedKeys(kv.second);
    }
  } else if (node.IsSequence()) {
    for (const auto& item : node) rejectRepeatedKeys(item);
  }
}

std::string readText(const YAML::Node& n, std::string_view key) {
  if (n.IsNull()) return "";
  if (!n.IsScalar()) {
    fail(n, key, fmt::format("expected a text, got {}", kindName(n)));
    return "";
  }
  return n.Scalar();
}

int readInt(const YAML::Node& n, std::string_view key) {
  if (n.IsNull()) return 0;
  if (!n.IsScalar()) {
    fail(n, key, fmt::format("expected an integer, got {}", kindName(n)));
    return 0;
  }
  std::string s = n.Scalar();
  auto bad = [&] {
    fail(n, key, fmt::format("cannot read \"{}\" as an integer", s));
    return 0;
  };
  // A quoted scalar is a text even when it holds digits.
  if (n.Tag() == "!" || s.empty()) return bad();
  std::string_view v = s;
  bool negative = false;
  if (v.front() == '-' || v.front() == '+') {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  int base = 10;
  if (v.starts_with("0x")) base = 16;
  if (v.starts_with("0o")) base = 8;
  if (base != 10) v.remove_prefix(2);
  long long value = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value, base);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return bad();
  if (negative) value = -value;
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
    fail(n, key, fmt::format("{} is out of range", s));
    return 0;
  }
  return static_cast<int>(value);
}

bool readBool(const YAML::Node& n, std::string_view key) {
  if (n.IsNull()) return false;
  if (!n.IsScalar()) {
    fail(n, key, fmt::format("expected true or false, got {}", kindName(n)));
    return false;
  }
  const std::string& s = n.Scalar();
  if (n.Tag() != "!") {
    if (s == "true" || s == "True" || s == "TRUE") return true;
    if (s == "false" || s == "False" || s == "FALSE") return false;
  }
  fail(n, key, fmt::format("cannot read \"{}\" as true or false", s));
  return false;
}

// Calls fn(key, value) for each entry of a mapping (nothing for a null node).
template <class Fn>
void forEachEntry(const YAML::Node& n, std::string_view key, Fn fn) {
  if (n.IsNull()) return;
  if (!n.IsMap()) return fail(n, key, fmt::format("expected a mapping, got {}", kindName(n)));
  for (const auto& kv : n) fn(readText(kv.first, key), kv.second);
}

template <class Fn>
void forEachItem(const YAML::Node& n, std::string_view key, Fn fn) {
  if (n.IsNull()) return;
  if (!n.IsSequence()) return fail(n, key, fmt::format("expected a list, got {}", kindName(n)));
  for (const auto& item : n) fn(item);
}

TableConfig readTable(const YAML::Node& n) {
  TableConfig t;
  forEachEntry(n, "tables", [&](const std::string& k, const YAML::Node& v) {
    if (k == "name") t.name = readText(v, k);
    else if (k == "dest_table") t.dest_table = readText(v, k);
    else if (k == "key_field") t.key_field = readText(v, k);
    else if (k == "where_condition") t.where_condition = readText(v, k);
    else if (k == "field_map")
      forEachEntry(v, k, [&](const std::string& col, const YAML::Node& expr) {
        t.field_map.emplace_back(col, readText(expr, col));
      });
    else if (k == "file_columns")
      forEachItem(v, k, [&](const YAML::Node& c) { t.file_columns.push_back(readText(c, k)); });
  });
  return t;
}

DBConfig readDB(const YAML::Node& n, std::string_view listKey) {
  DBConfig d;
  forEachEntry(n, listKey, [&](const std::string& k, const YAML::Node& v) {
    if (k == "name") d.name = readText(v, k);
    else if (k == "host") d.host = readText(v, k);
    else if (k == "port") d.port = readInt(v, k);
    else if (k == "user") d.user = readText(v, k);
    else if (k == "password") d.password = readText(v, k);
    else if (k == "dbname") d.dbname = readText(v, k);
    else if (k == "dest_dbname") d.dest_dbname = readText(v, k);
    else if (k == "sync_status_field") d.sync_status_field = readText(v, k);
    else if (k == "sslmode") d.sslmode = readText(v, k);
    else if (k == "sftp_user") d.sftp_user = readText(v, k);
    else if (k == "sftp_key_file") d.sftp_key_file = readText(v, k);
    else if (k == "tables")
      forEachItem(v, k, [&](const YAML::Node& t) { d.tables.push_back(readTable(t)); });
  });
  return d;
}

DaemonConfig readDaemon(const YAML::Node& n) {
  DaemonConfig d;
  forEachEntry(n, "daemon", [&](const std::string& k, const YAML::Node& v) {
    if (k == "interval_seconds") d.interval_seconds = readInt(v, k);
    else if (k == "batch_size") d.batch_size = readInt(v, k);
    else if (k == "log_max_size") d.log_max_size = readInt(v, k);
    else if (k == "log_max_backups") d.log_max_backups = readInt(v, k);
    else if (k == "log_max_age") d.log_max_age = readInt(v, k);
    else if (k == "log_compress") d.log_compress = readBool(v, k);
    else if (k == "known_hosts_file") d.known_hosts_file = readText(v, k);
  });
  return d;
}

}  // namespace

std::expected<Config, std::string> parseConfig(const std::string& text) {
  Problems found;
  problems = &found;
  try {
    YAML::Node root = YAML::Load(text);
    rejectRepeatedKeys(root);
    Config c;
    if (!found.first.empty()) return std::unexpected(found.first);
    if (root.IsNull()) return c;
    if (!root.IsMap())
      return std::unexpected(where(root) + "the document must be a mapping, not " +
                             std::string(kindName(root)));
    for (const auto& kv : root) {
      std::string k = readText(kv.first, "key");
      if (k == "configurations")
        forEachItem(kv.second, k,
                    [&](const YAML::Node& n) { c.configurations.push_back(readDB(n, k)); });
      else if (k == "destinations")
        forEachItem(kv.second, k,
                    [&](const YAML::Node& n) { c.destinations.push_back(readDB(n, k)); });
      else if (k == "daemon")
        c.daemon = readDaemon(kv.second);
    }
    if (!found.first.empty()) return std::unexpected(found.first);
    return c;
  } catch (const YAML::Exception& e) {  // yaml-cpp reports syntax errors by throwing
    return std::unexpected(e.what());
  }
}

std::string configurationName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (auto slash = path.rfind('/'); slash != std::string_view::npos && path.size() > 1)
    path.remove_prefix(slash + 1);
  if (auto dot = path.rfind('.'); dot != std::string_view::npos) path = path.substr(0, dot);
  return std::string(path);
}

std::expected<LoadedConfig, std::string> loadConfig(const std::string& path, LogFn log) {
  if (path.empty())
    return std::unexpected(
        "❌ Configuration file is required. Use -config flag to specify config file path");
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::status(path, ec)))
    return std::unexpected(fmt::sprintf("❌ Config file not found: %s", path));
  log(fmt::sprintf("📄 Loading config from: %s", path));

  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad() || std::filesystem::is_directory(path, ec))
    return std::unexpected(fmt::sprintf("❌ Failed to read config file: read %s: %s", path,
                                        std::filesystem::is_directory(path, ec)
                                            ? "is a directory"
                                            : std::strerror(errno)));

  auto parsed = parseConfig(text.str());
  if (!parsed) return std::unexpected("❌ Failed to parse YAML config: " + parsed.error());
  Config& c = *parsed;
  if (c.configurations.empty())
    return std::unexpected("❌ At least one configuration is required");
  if (c.destinations.empty()) return std::unexpected("❌ At least one destination is required");

  for (std::size_t i = 0; i < c.configurations.size(); ++i) {
    DBConfig& cfg = c.configurations[i];
    if (cfg.name.empty()) cfg.name = fmt::sprintf("config%d", i);
    if (!cfg.sync_status_field.empty()) {
      log(fmt::sprintf("✅ Configuration[%s]: Using configured sync status field: %s", cfg.name,
                       cfg.sync_status_field));
    } else {
      cfg.sync_status_field = "is_synced";
      log(fmt::sprintf("ℹ️ Configuration[%s]: Using default sync status field: %s", cfg.name,
                       cfg.sync_status_field));
    }
    if (cfg.dest_dbname.empty())
      return std::unexpected(
          fmt::sprintf("❌ Configuration[%s]: dest_dbname is required", cfg.name));
    log(fmt::sprintf("✅ Configuration[%s]: Source DB=%s, Destination DB=%s", cfg.name,
                     cfg.dbname, cfg.dest_dbname));
  }
  for (std::size_t j = 0; j < c.destinations.size(); ++j) {
    DBConfig& dest = c.destinations[j];
    if (!dest.sync_status_field.empty()) {
      log(fmt::sprintf("✅ Destination[%d]: Using configured sync status field: %s", j,
                       dest.sync_status_field));
    } else {
      dest.sync_status_field = "is_synced";
      log(fmt::sprintf("ℹ️ Destination[%d]: Using default sync status field: %s", j,
                       dest.sync_status_field));
    }
    if (!dest.dbname.empty())
      log(fmt::sprintf(
          "ℹ️ Destination[%d]: Fixed database name: %s (will override per-config dest_dbname)", j,
          dest.dbname));
  }
  return LoadedConfig{std::move(c), configurationName(path)};
}

}  // namespace rowferry
