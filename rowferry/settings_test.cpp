/*
 * Checks the settings loader in two ways: YAML text parsed into a Config, and a file path loaded
 * into a LoadedConfig along with its log lines. The parse tests cover exact key matching, unknown
 * keys collected as warnings, merge keys and aliases, and refusals that name a line and column.
 * The file tests cover the configuration name taken from the path and the complete error lines
 * loadConfig returns. The LoadConfigTest fixture gives each file test a fresh temporary directory
 * and gathers what loadConfig logs through a plain function pointer.
 */
#include "rowferry/settings.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace rowferry {
namespace {

// Every record kind is filled from its snake_case keys, and the unknown key inside the first
// configuration does not stop the parse.
TEST(ParseConfig, FillsEveryRecordByExactKeys) {
  auto c = parseConfig(R"(
configurations:
  - name: site-a
    host: 10.0.0.5
    port: 5432
    user: reader
    password: "x y"
    dbname: scada
    dest_dbname: archive
    sslmode: disable
    unknown_key: ignored
    tables:
      - name: public.readings
        dest_table: readings_copy
        key_field: id
        where_condition: "kind = 'a' OR kind = 'b'"
        field_map:
          value: raw_value
          path: file_path
        file_columns: [path]
destinations:
  - host: 10.0.0.9
    port: 0x1538
    sync_status_field: synced_b
    sftp_user: filesync
    sftp_key_file: /etc/rowferry/id_ed25519
daemon:
  interval_seconds: 30
  batch_size: 500
  log_max_size: 5
  log_compress: true
)");
  ASSERT_TRUE(c) << c.error().message;
  ASSERT_EQ(c->configurations.size(), 1u);
  const auto& src = c->configurations[0];
  EXPECT_EQ(src.name, "site-a");
  EXPECT_EQ(src.port, 5432);
  EXPECT_EQ(src.password, "x y");
  EXPECT_EQ(src.destDbname, "archive");
  ASSERT_EQ(src.tables.size(), 1u);
  const auto& t = src.tables[0];
  EXPECT_EQ(t.name, "public.readings");
  EXPECT_EQ(t.whereCondition, "kind = 'a' OR kind = 'b'");
  using Pair = std::pair<std::string, std::string>;
  // field_map is a vector of pairs, so it keeps the order written in the file rather than a sorted
  // order.
  EXPECT_EQ(t.fieldMap, (std::vector<Pair>{{"value", "raw_value"}, {"path", "file_path"}}));
  EXPECT_EQ(t.fileColumns, std::vector<std::string>{"path"});
  ASSERT_EQ(c->destinations.size(), 1u);
  // The port is written as 0x1538, which reads as the integer 5432, so hexadecimal integers are
  // accepted.
  EXPECT_EQ(c->destinations[0].port, 5432);
  EXPECT_EQ(c->destinations[0].syncStatusField, "synced_b");
  EXPECT_EQ(c->destinations[0].sftpKeyFile, "/etc/rowferry/id_ed25519");
  EXPECT_EQ(c->daemon.intervalSeconds, 30);
  EXPECT_EQ(c->daemon.batchSize, 500);
  EXPECT_EQ(c->daemon.logMaxSize, 5);
  // parseConfig leaves unwritten daemon values at zero; the defaults noted in DaemonConfig are not
  // applied at this stage.
  EXPECT_EQ(c->daemon.logMaxBackups, 0);
  EXPECT_TRUE(c->daemon.logCompress);
}

// Each warning names the key, its place as a path with list indexes, and a near known key of the
// same record when there is one. "colour" has no near key, and keys inside field_map are never
// reported because any destination column may appear there.
TEST(ParseConfig, UnknownKeysAreIgnoredButListedWithPlaceAndNearestKey) {
  auto c = parseConfig(R"(
configurations:
  - dest_dbname: d
  - dest_dbname: d
    dest_dbnam: e
    tables:
      - {name: t, where_conditon: "a > 1", field_map: {anything: goes}}
destinations: [{host: h, sftp_keyfile: k, colour: blue}]
daemon: {known_host_file: /k}
deamon: {}
)");
  ASSERT_TRUE(c) << c.error().message;
  // The misspelt dest_dbnam is ignored, so the written dest_dbname keeps its value d.
  EXPECT_EQ(c->configurations[1].destDbname, "d");
  // The misspelt where_conditon is not taken as where_condition, so the field stays empty.
  EXPECT_EQ(c->configurations[1].tables[0].whereCondition, "");
  EXPECT_EQ(
      c->unknownKeys,
      (std::vector<std::string>{
          R"(unknown key "dest_dbnam" in configurations[1]: did you mean "dest_dbname"?)",
          R"(unknown key "where_conditon" in configurations[1].tables[0]: did you mean "where_condition"?)",
          R"(unknown key "sftp_keyfile" in destinations[0]: did you mean "sftp_key_file"?)",
          R"(unknown key "colour" in destinations[0])",
          R"(unknown key "known_host_file" in daemon: did you mean "known_hosts_file"?)",
          R"(unknown key "deamon" in the top level: did you mean "daemon"?)",
      }));
}

// Each of these parses to a Config with no entries rather than an error: no content, only a
// comment, an explicit null, or a top-level key with a null value.
TEST(ParseConfig, EmptyAndNullDocumentsGiveEmptyConfig) {
  for (const char* text : {"", "# only a comment\n", "~\n", "daemon:\n"}) {
    SCOPED_TRACE(text);
    auto c = parseConfig(text);
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_TRUE(c->configurations.empty());
  }
}

TEST(ParseConfig, RefusesWrongKindsRepeatedKeysAndBadSyntax) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"configurations:\n  - port: abc\n",
       "line 2, column 11: port: cannot read \"abc\" as an integer"},
      {"configurations:\n  - port: \"5432\"\n", "port: cannot read \"5432\" as an integer"},
      {"configurations:\n  - port: 99999999999\n", "port: 99999999999 is out of range"},
      {"configurations:\n  - host: [a, b]\n", "host: expected a text, got a list"},
      {"configurations: oops\n", "configurations: expected a list, got a single value"},
      {"daemon:\n  log_compress: maybe\n", "log_compress: cannot read \"maybe\" as true or false"},
      {"daemon:\n  batch_size: 1\n  batch_size: 2\n",
       "line 3, column 3: key \"batch_size\" is repeated in this mapping"},
      {"configurations:\n  - tables:\n      - field_map: {a: x, a: y}\n",
       "key \"a\" is repeated in this mapping"},
      {"- just\n- a list\n", "the document must be a mapping, not a list"},
      {"configurations: [\n", "yaml-cpp: error at line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parseConfig(c.text);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
  }
}

// Merge keys fill only the keys a mapping does not write itself. In a list of merged mappings, the
// earlier one wins for a key that both carry.
TEST(ParseConfig, AppliesMergeKeysWithWrittenKeysWinning) {
  auto c = parseConfig(R"(
base: &base {host: 10.0.0.5, port: 5432, user: reader, sslmode: disable}
site: &site {dbname: scada, host: 10.9.9.9}
configurations:
  - <<: *base
    name: a
    dest_dbname: archive
  - <<: [*site, *base]
    dest_dbname: archive
    port: 6432
    tables:
      - name: t
        field_map: {<<: {id: id, v: raw}, v: cooked}
destinations:
  - {<<: *base, "<<": literal}
)");
  ASSERT_TRUE(c) << c.error().message;
  const DbConfig& a = c->configurations[0];
  EXPECT_EQ(a.host, "10.0.0.5");
  EXPECT_EQ(a.port, 5432);
  EXPECT_EQ(a.user, "reader");
  EXPECT_EQ(a.name, "a");
  const DbConfig& b = c->configurations[1];
  EXPECT_EQ(b.host, "10.9.9.9");  // the earlier merged mapping wins
  EXPECT_EQ(b.dbname, "scada");
  EXPECT_EQ(b.port, 6432);  // a written key wins over every merged one
  EXPECT_EQ(b.user, "reader");
  using Pair = std::pair<std::string, std::string>;
  // The written key comes first and the merged one follows, so merged keys are appended after
  // written ones in field_map order.
  EXPECT_EQ(b.tables[0].fieldMap, (std::vector<Pair>{{"v", "cooked"}, {"id", "id"}}));
  EXPECT_EQ(c->destinations[0].host, "10.0.0.5");  // a quoted "<<" is an ordinary key

  // Only mappings can be merged: a single value, or a list holding one, is refused with the same
  // message.
  for (const char* bad :
       {"configurations:\n  - <<: just text\n", "configurations:\n  - <<: [{host: a}, text]\n"}) {
    SCOPED_TRACE(bad);
    auto r = parseConfig(bad);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("<<: expected a mapping to merge, got a single value"),
              std::string::npos)
        << r.error().message;
  }
}

// Each level refers to the one below twice: walking aliases as trees would take 2^40 steps.
TEST(ParseConfig, NestedAliasesAreCheckedOnce) {
  std::string text = "l0: &l0 {k: v}\n";
  for (int i = 1; i <= 40; ++i) text += fmt::format("l{}: &l{} [*l{}, *l{}]\n", i, i, i - 1, i - 1);
  // Merging the same mapping twice is accepted and is not reported as repeated keys.
  text += "configurations: [{<<: [*l0, *l0], dest_dbname: d}]\n";
  auto c = parseConfig(text);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->configurations.size(), 1u);
}

TEST(ConfigurationName, IsFinalElementWithoutExtension) {
  // Only the last extension is removed. So nightly.prod.yml gives nightly.prod, a name without a
  // dot is kept whole, and .yaml leaves an empty name.
  const std::pair<const char*, const char*> cases[] = {
      {"/etc/rows/site-a.yaml", "site-a"}, {"nightly.prod.yml", "nightly.prod"},
      {"/etc/rows/plain", "plain"},        {"/opt/cfg/.yaml", ""},
      {"relative/dir/x.yaml", "x"},
  };
  for (auto [path, name] : cases) EXPECT_EQ(configurationName(path), name) << path;
}

class LoadConfigTest : public ::testing::Test {
 protected:
  // loadConfig takes a plain function pointer, which cannot capture, so the lines go to a static
  // vector that SetUp clears before each test.
  static void collect(std::string_view line) { lines_.emplace_back(line); }
  void SetUp() override {
    lines_.clear();
    char tmpl[] = "/tmp/rowferry-settings-XXXXXX";
    // mkdtemp fills in the XXXXXX of tmpl in place, giving each test its own directory; TearDown
    // removes it with everything written into it.
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& text) {
    auto p = dir_ / name;
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // loadConfig reads it.
    std::ofstream(p) << text;
    return p.string();
  }
  static inline std::vector<std::string> lines_;
  std::filesystem::path dir_;
};

// Unnamed entries get a label from their index (config1 for the second configuration), and missing
// sync status fields become is_synced. Each configuration logs its sync status field and then its
// databases. Each destination logs its sync status field and, when dbname is set, that dbname
// overrides dest_dbname.
TEST_F(LoadConfigTest, LabelsDefaultsAndReportsEachEntry) {
  auto path = write("site-a.yaml", R"(
configurations:
  - {name: first, dbname: s1, dest_dbname: d1, sync_status_field: synced_a}
  - {dbname: s2, dest_dbname: d2}
destinations:
  - {host: h1}
  - {host: h2, dbname: archive, sync_status_field: synced_b}
)");
  auto r = loadConfig(path, collect);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->name, "site-a");
  EXPECT_EQ(r->config.configurations[1].name, "config1");
  EXPECT_EQ(r->config.destinations[0].syncStatusField, "is_synced");
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "📄 Loading config from: " + path,
                        "✅ Configuration[first]: Using configured sync status field: synced_a",
                        "✅ Configuration[first]: Source DB=s1, Destination DB=d1",
                        "ℹ️ Configuration[config1]: Using default sync status field: is_synced",
                        "✅ Configuration[config1]: Source DB=s2, Destination DB=d2",
                        "ℹ️ Destination[0]: Using default sync status field: is_synced",
                        "✅ Destination[1]: Using configured sync status field: synced_b",
                        "ℹ️ Destination[1]: Fixed database name: archive (will override "
                        "per-config dest_dbname)",
                    }));
}

// Each error message is the whole line to print, emoji included. A directory is reported with
// readLocalFile's "is a directory" text, and a file holding only a daemon section still lacks
// configurations. The dest_dbname check names the configuration by its label b.
TEST_F(LoadConfigTest, FailuresGiveTheirLines) {
  struct Case {
    std::string path;
    std::string error;
  };
  // dir_ is set by SetUp before the test body runs, so these paths point into this test's own
  // directory.
  const Case cases[] = {
      {"", "❌ Configuration file is required. Use -config flag to specify config file path"},
      {(dir_ / "missing.yaml").string(),
       "❌ Config file not found: " + (dir_ / "missing.yaml").string()},
      {dir_.string(), "❌ Failed to read config file: read " + dir_.string() + ": is a directory"},
      {write("empty.yaml", ""), "❌ At least one configuration is required"},
      {write("daemon.yaml", "daemon: {batch_size: 5}\n"),
       "❌ At least one configuration is required"},
      {write("nodest.yaml", "configurations: [{dest_dbname: d}]\n"),
       "❌ At least one destination is required"},
      {write("nodb.yaml", "configurations: [{dest_dbname: d}, {name: b}]\ndestinations: [{}]\n"),
       "❌ Configuration[b]: dest_dbname is required"},
      {write("type.yaml", "daemon: {batch_size: many}\n"),
       "❌ Failed to parse YAML config: line 1, column 22: batch_size: cannot read \"many\" as an "
       "integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = loadConfig(c.path, collect);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
}

}  // namespace
}  // namespace rowferry
