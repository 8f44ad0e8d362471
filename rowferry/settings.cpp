/*
 * Turns YAML settings text into a Config in two passes. First RepeatedKeyCheck walks the parser's
 * events and rejects any mapping with a repeated key. Then YAML::Load builds a node tree, which
 * Reader walks: it applies merge keys, reads typed values, keeps only the first problem and
 * collects unknown keys. loadConfig adds the file checks, requires both lists, and fills in
 * default names and status fields. daemonProblems reports daemon settings that would stall the
 * cycle, leaving the caller to decide what to do.
 */
#include "rowferry/settings.h"

#include <fmt/printf.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <filesystem>
#include <limits>
#include <set>
#include <span>
#include <sstream>

#include "common/check_report.h"
#include "common/file_text.h"

namespace rowferry {
namespace {

// These lists feed only the unknown-key messages. Reader matches keys by its own string
// comparisons, so a new key must be added both here and in Reader.
constexpr std::string_view kTopKeys[] = {"configurations", "destinations", "daemon"};
constexpr std::string_view kTableKeys[] = {
    "name", "dest_table", "key_field", "where_condition", "field_map", "file_columns"};
constexpr std::string_view kDbKeys[] = {"name",     "host",   "port",        "user",
                                        "password", "dbname", "dest_dbname", "sync_status_field",
                                        "sslmode",  "tables", "sftp_user",   "sftp_key_file"};
constexpr std::string_view kDaemonKeys[] = {"interval_seconds", "batch_size",    "log_max_size",
                                            "log_max_backups",  "log_max_age",   "log_compress",
                                            "known_hosts_file", "metrics_listen"};

std::string where(const YAML::Mark& m) {
  if (m.is_null()) return "";
  return fmt::format("line {}, column {}: ", m.line + 1, m.column + 1);
}
std::string where(const YAML::Node& node) {
  return where(node.Mark());
}

// Scalars and nulls alike read as "a single value".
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

// Repeated keys are legal for yaml-cpp but make the meaning of a file ambiguous. The check
// runs on the parser's events, so an alias is seen once as an alias and never expanded: a
// small file of nested aliases cannot make it walk the same nodes again and again.
class RepeatedKeyCheck : public YAML::EventHandler {
 public:
  std::string first;  // the first repeated key found, as an error text

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  // Nulls and aliases still count as nodes, so keys and values keep alternating correctly.
  void OnNull(const YAML::Mark&, YAML::anchor_t) override { node(); }
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override { node(); }
  // A quoted scalar carries the non-specific tag "!". This keeps a quoted "<<" apart from a plain
  // merge key, so the two never count as a repeat.
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t,
                const std::string& value) override {
    // A quoted "<<" is an ordinary key, not the merge key.
    std::string id = tag == "!" && value == "<<" ? "\"<<\"" : value;
    // The check runs before node(), because node() flips atKey. insert returns false for a key
    // already seen, and only the first repeat is recorded.
    if (Frame* f = keyFrame(); f != nullptr && !f->keys.insert(id).second && first.empty())
      first = fmt::format("{}key \"{}\" is repeated in this mapping", where(mark), value);
    node();
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    // The sequence or mapping counts as one node in its parent before its own frame is pushed, and
    // the new frame starts out expecting a key.
    node();
    frames_.push_back(Frame{.isMap = false, .atKey = true, .keys = {}});
  }
  // Each start has a matching end event, so the frames pop in the same order they were pushed.
  void OnSequenceEnd() override { frames_.pop_back(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    node();
    frames_.push_back(Frame{.isMap = true, .atKey = true, .keys = {}});
  }
  void OnMapEnd() override { frames_.pop_back(); }

 private:
  struct Frame {
    bool isMap = false;
    bool atKey = true;  // in a mapping: whether the next node is a key
    std::set<std::string> keys;
  };
  Frame* keyFrame() {
    if (frames_.empty() || !frames_.back().isMap || !frames_.back().atKey) return nullptr;
    return &frames_.back();
  }
  // A node starts: in a mapping, keys and values alternate.
  void node() {
    // A mapping's first node is a key, the next its value, and so on. Frames of sequences never
    // flip.
    if (!frames_.empty() && frames_.back().isMap) frames_.back().atKey = !frames_.back().atKey;
  }
  std::vector<Frame> frames_;
};

// Fills the records from a parsed document, keeping the first problem found; after one,
// later reads just return empty values.
class Reader {
 public:
  // Empty while nothing has failed; fail() never replaces an earlier text.
  std::string problem;
  std::vector<std::string> unknownKeys;

  Config readConfig(const YAML::Node& root) {
    Config c;
    // The root is read under the name "document", so that a document that is not a mapping gets
    // its own message.
    forEachEntry(root, "document", [&](const std::string& k, const YAML::Node& v) {
      if (k == "configurations")
        forEachItem(v, k, [&](const YAML::Node& n) {
          // The index is taken from the list's size before the push, so "configurations[0]" names
          // the first entry.
          c.configurations.push_back(
              readDb(n, k, fmt::format("{}[{}]", k, c.configurations.size())));
        });
      else if (k == "destinations")
        forEachItem(v, k, [&](const YAML::Node& n) {
          c.destinations.push_back(readDb(n, k, fmt::format("{}[{}]", k, c.destinations.size())));
        });
      else if (k == "daemon")
        c.daemon = readDaemon(v);
      else
        unknown(k, "the top level", kTopKeys);
    });
    return c;
  }

 private:
  // Unknown keys are ignored; they are collected so that start-up and -check can say so.
  void unknown(std::string_view key, std::string_view place,
               std::span<const std::string_view> known) {
    unknownKeys.push_back(common::unknownKeyText(key, place, known));
  }

  void fail(const YAML::Node& node, std::string_view key, std::string_view what) {
    if (problem.empty()) problem = fmt::format("{}{}: {}", where(node), key, what);
  }

  std::string readText(const YAML::Node& n, std::string_view key) {
    // An empty value such as "host:" reads as an empty text.
    if (n.IsNull()) return "";
    if (!n.IsScalar()) {
      fail(n, key, fmt::format("expected a text, got {}", kindName(n)));
      return "";
    }
    return n.Scalar();
  }

  // Takes an optional sign and a 0x or 0o prefix: "0x1F" gives 31 and "-0o17" gives -15. "1_000",
  // "0X1F" and quoted digits all fail.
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
    // The value is read as a long long and then must fit an int: 3000000000 is reported as out of
    // range.
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
      fail(n, key, fmt::format("{} is out of range", s));
      return 0;
    }
    return static_cast<int>(value);
  }

  // Only three spellings of each word are accepted; "yes", "on" and quoted words are rejected.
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

  using Entries = std::vector<std::pair<std::string, YAML::Node>>;

  // A mapping's entries with YAML merge keys applied ("<<: *defaults", or a list of such
  // mappings): keys written in the mapping win over merged ones, and among merged mappings
  // the earlier wins. yaml-cpp hands "<<" over as an ordinary key, which would otherwise be
  // dropped as unknown and leave the entry half empty.
  void collectEntries(const YAML::Node& map, std::string_view key, Entries& out,
                      std::vector<YAML::Node>& merged) {
    // Merge sources are applied only after all of the mapping's own keys are in, so written keys
    // win wherever "<<" appears.
    std::vector<YAML::Node> sources;
    for (const auto& kv : map) {
      std::string k = readText(kv.first, key);
      if (k == "<<" && kv.first.Tag() != "!") {
        if (kv.second.IsMap()) {
          sources.push_back(kv.second);
        } else if (kv.second.IsSequence()) {
          for (const auto& item : kv.second) {
            // A non-mapping item stops the collection, and the first problem is recorded; entries
            // gathered so far remain.
            if (!item.IsMap())
              return fail(item, "<<",
                          fmt::format("expected a mapping to merge, got {}", kindName(item)));
            sources.push_back(item);
          }
        } else {
          return fail(kv.second, "<<",
                      fmt::format("expected a mapping to merge, got {}", kindName(kv.second)));
        }
        continue;
      }
      bool present = false;
      // The first occurrence of a key wins. This keeps own keys ahead of merged ones and earlier
      // merges ahead of later ones.
      for (const auto& e : out) present = present || e.first == k;
      if (!present) out.emplace_back(std::move(k), kv.second);
    }
    // The same mapping merged twice adds nothing the second time; skipping it keeps nested
    // merges of one anchor from multiplying the work.
    for (const auto& source : sources) {
      bool seen = false;
      // Node::is compares identity. If A merges B and C and both merge D, D is collected once.
      for (const auto& m : merged) seen = seen || m.is(source);
      if (seen) continue;
      merged.push_back(source);
      // The recursion is depth-first, so the precedence is own keys, then the first source with
      // its own merges, then the second source.
      collectEntries(source, key, out, merged);
    }
  }

  // Calls fn(key, value) for each entry of a mapping (nothing for a null node).
  template <class Fn>
  void forEachEntry(const YAML::Node& n, std::string_view key, Fn fn) {
    // An empty "daemon:" reads as no entries and leaves the defaults.
    if (n.IsNull()) return;
    if (!n.IsMap()) {
      // The document level has no key name, so its message is built without one.
      if (key == "document")
        problem = where(n) + "the document must be a mapping, not " + std::string(kindName(n));
      else
        fail(n, key, fmt::format("expected a mapping, got {}", kindName(n)));
      return;
    }
    Entries entries;
    std::vector<YAML::Node> merged;
    collectEntries(n, key, entries, merged);
    for (const auto& [k, v] : entries) fn(k, v);
  }

  template <class Fn>
  void forEachItem(const YAML::Node& n, std::string_view key, Fn fn) {
    if (n.IsNull()) return;
    if (!n.IsSequence()) return fail(n, key, fmt::format("expected a list, got {}", kindName(n)));
    for (const auto& item : n) fn(item);
  }

  // `place` reads like "configurations[0].tables[1]" in unknown-key messages.
  TableConfig readTable(const YAML::Node& n, const std::string& place) {
    TableConfig t;
    forEachEntry(n, "tables", [&](const std::string& k, const YAML::Node& v) {
      if (k == "name")
        t.name = readText(v, k);
      else if (k == "dest_table")
        t.destTable = readText(v, k);
      else if (k == "key_field")
        t.keyField = readText(v, k);
      else if (k == "where_condition")
        t.whereCondition = readText(v, k);
      else if (k == "field_map")
        forEachEntry(v, k, [&](const std::string& col, const YAML::Node& expr) {
          // Entries keep their written order, with merged entries after, and this order becomes
          // the order of the destination columns.
          t.fieldMap.emplace_back(col, readText(expr, col));
        });
      else if (k == "file_columns")
        forEachItem(v, k, [&](const YAML::Node& c) { t.fileColumns.push_back(readText(c, k)); });
      else
        unknown(k, place, kTableKeys);
    });
    return t;
  }

  DbConfig readDb(const YAML::Node& n, std::string_view listKey, const std::string& place) {
    DbConfig d;
    // listKey names "configurations" or "destinations" when the entry is not a mapping.
    forEachEntry(n, listKey, [&](const std::string& k, const YAML::Node& v) {
      if (k == "name")
        d.name = readText(v, k);
      else if (k == "host")
        d.host = readText(v, k);
      else if (k == "port")
        d.port = readInt(v, k);
      else if (k == "user")
        d.user = readText(v, k);
      else if (k == "password")
        d.password = readText(v, k);
      else if (k == "dbname")
        d.dbname = readText(v, k);
      else if (k == "dest_dbname")
        d.destDbname = readText(v, k);
      else if (k == "sync_status_field")
        d.syncStatusField = readText(v, k);
      else if (k == "sslmode")
        d.sslmode = readText(v, k);
      else if (k == "sftp_user")
        d.sftpUser = readText(v, k);
      else if (k == "sftp_key_file")
        d.sftpKeyFile = readText(v, k);
      else if (k == "tables")
        forEachItem(v, k, [&](const YAML::Node& t) {
          d.tables.push_back(readTable(t, fmt::format("{}.tables[{}]", place, d.tables.size())));
        });
      else
        unknown(k, place, kDbKeys);
    });
    return d;
  }

  DaemonConfig readDaemon(const YAML::Node& n) {
    DaemonConfig d;
    forEachEntry(n, "daemon", [&](const std::string& k, const YAML::Node& v) {
      if (k == "interval_seconds") {
        d.intervalSeconds = readInt(v, k);
        // Presence is recorded apart from the value, so an explicit 0, and even an empty
        // "interval_seconds:", counts as set.
        d.intervalSet = true;
      } else if (k == "batch_size")
        d.batchSize = readInt(v, k);
      else if (k == "log_max_size")
        d.logMaxSize = readInt(v, k);
      else if (k == "log_max_backups")
        d.logMaxBackups = readInt(v, k);
      else if (k == "log_max_age")
        d.logMaxAge = readInt(v, k);
      else if (k == "log_compress")
        d.logCompress = readBool(v, k);
      else if (k == "known_hosts_file")
        d.knownHostsFile = readText(v, k);
      else if (k == "metrics_listen")
        d.metricsListen = readText(v, k);
      else
        unknown(k, "daemon", kDaemonKeys);
    });
    return d;
  }
};

}  // namespace

// Both passes read the first document only. The repeated-key error is returned before any value is
// read.
std::expected<Config, common::Error> parseConfig(const std::string& text) {
  try {  // yaml-cpp reports syntax errors by throwing
    std::istringstream in(text);
    YAML::Parser parser(in);
    RepeatedKeyCheck repeated;
    parser.HandleNextDocument(repeated);
    if (!repeated.first.empty()) return std::unexpected(common::Error(repeated.first));
    YAML::Node root = YAML::Load(text);
    Reader reader;
    Config c = reader.readConfig(root);
    if (!reader.problem.empty()) return std::unexpected(common::Error(reader.problem));
    // Unknown keys are not errors; they go back to the caller for reporting.
    c.unknownKeys = std::move(reader.unknownKeys);
    return c;
  } catch (const YAML::Exception& e) {
    // Syntax errors thrown by either pass end up here, with yaml-cpp's own text.
    return std::unexpected(common::Error(e.what()));
  }
}

// Keeps the last path part without its final extension: "/etc/rowferry/site.yaml" gives "site",
// "conf/" gives "conf", "a.b.yaml" gives "a.b", and "/" stays "/".
std::string configurationName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (auto slash = path.rfind('/'); slash != std::string_view::npos && path.size() > 1)
    path.remove_prefix(slash + 1);
  if (auto dot = path.rfind('.'); dot != std::string_view::npos) path = path.substr(0, dot);
  return std::string(path);
}

std::expected<std::string, common::Error> readLocalFile(const std::string& path) {
  auto text = common::readFileText(path);
  // A directory gets its own message; other read errors pass through as they are.
  if (!text && text.error().is(common::FileTextError::Directory))
    return std::unexpected(common::Error("read " + path + ": is a directory"));
  return text;
}

std::vector<std::string> daemonProblems(const DaemonConfig& d) {
  std::vector<std::string> out;
  // A missing batch_size reads as 0, hence "missing or 0"; -2 is shown as it is, with "LIMIT -2".
  if (d.batchSize <= 0)
    out.push_back(fmt::sprintf(
        "daemon.batch_size is %s: every select would end in LIMIT %d and no row would ever be "
        "copied; give the rows to copy per table and cycle (at least 1)",
        d.batchSize == 0 ? "missing or 0" : std::to_string(d.batchSize), d.batchSize));
  if (!d.intervalSet)
    out.push_back(
        "daemon.interval_seconds is not set: the cycle would repeat without pause and fill the "
        "log; give the seconds to pause after each cycle (0 runs without pause on purpose)");
  // A negative interval, like 0, is a deliberate run without pause, as it always was.
  return out;
}

std::expected<LoadedConfig, common::Error> loadConfig(const std::string& path, LogFn log) {
  if (path.empty())
    return std::unexpected(common::Error(
        "❌ Configuration file is required. Use -config flag to specify config file path"));
  std::error_code ec;
  // The error_code overload does not throw, so a path that cannot be examined is reported as not
  // found.
  if (!std::filesystem::exists(std::filesystem::status(path, ec)))
    return std::unexpected(common::Error(fmt::sprintf("❌ Config file not found: %s", path)));
  log(fmt::sprintf("📄 Loading config from: %s", path));

  auto text = readLocalFile(path);
  if (!text) return std::unexpected(text.error().wrap("❌ Failed to read config file"));

  auto parsed = parseConfig(*text);
  if (!parsed) return std::unexpected(parsed.error().wrap("❌ Failed to parse YAML config"));
  Config& c = *parsed;
  if (c.configurations.empty())
    return std::unexpected(common::Error("❌ At least one configuration is required"));
  if (c.destinations.empty())
    return std::unexpected(common::Error("❌ At least one destination is required"));

  for (std::size_t i = 0; i < c.configurations.size(); ++i) {
    DbConfig& cfg = c.configurations[i];
    // Unnamed configurations get their index, as in "config0". Destinations stay unnamed and are
    // logged by index.
    if (cfg.name.empty()) cfg.name = fmt::sprintf("config%d", i);
    if (!cfg.syncStatusField.empty()) {
      log(fmt::sprintf("✅ Configuration[%s]: Using configured sync status field: %s", cfg.name,
                       cfg.syncStatusField));
    } else {
      // After this loop, every configuration has a non-empty status field.
      cfg.syncStatusField = "is_synced";
      log(fmt::sprintf("ℹ️ Configuration[%s]: Using default sync status field: %s", cfg.name,
                       cfg.syncStatusField));
    }
    // dest_dbname is required for every configuration, even when a destination sets its own
    // dbname.
    if (cfg.destDbname.empty())
      return std::unexpected(
          common::Error(fmt::sprintf("❌ Configuration[%s]: dest_dbname is required", cfg.name)));
    log(fmt::sprintf("✅ Configuration[%s]: Source DB=%s, Destination DB=%s", cfg.name, cfg.dbname,
                     cfg.destDbname));
  }
  for (std::size_t j = 0; j < c.destinations.size(); ++j) {
    DbConfig& dest = c.destinations[j];
    if (!dest.syncStatusField.empty()) {
      log(fmt::sprintf("✅ Destination[%d]: Using configured sync status field: %s", j,
                       dest.syncStatusField));
    } else {
      // Destinations get the same default as configurations, so requeue and the selects always
      // have a column to name.
      dest.syncStatusField = "is_synced";
      log(fmt::sprintf("ℹ️ Destination[%d]: Using default sync status field: %s", j,
                       dest.syncStatusField));
    }
    if (!dest.dbname.empty())
      log(fmt::sprintf(
          "ℹ️ Destination[%d]: Fixed database name: %s (will override per-config dest_dbname)",
          j, dest.dbname));
  }
  // The configuration name comes from the file path, as configurationName gives it.
  return LoadedConfig{std::move(c), configurationName(path)};
}

}  // namespace rowferry
