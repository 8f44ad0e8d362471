/*
 * Each case writes one YAML settings file into a fresh temporary directory, runs checkSettings on
 * it and matches the problem lines, in order, against expected substrings. SetUp creates a
 * readable key and known-hosts file so the template from settings() passes untouched; most cases
 * swap one piece of it. Every case also checks the exit status and that the password text never
 * reaches the printed report, and the clean case checks the addresses derived from the file.
 */
#include "rowferry/check.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace rowferry {
namespace {

namespace fs = std::filesystem;

class CheckSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so each run gets its own directory, which TearDown
    // removes with everything in it.
    char tmpl[] = "/tmp/rowferry-check-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // Only readability is checked, so the file's contents do not matter.
    write(dir_ / "id_ed25519", "key");
    write(dir_ / "known_hosts", "h ssh-ed25519 AAAA\n");
  }
  void TearDown() override { fs::remove_all(dir_); }
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

  // A settings file that passes: SFTP with a readable key and known-hosts file, a file column
  // that is mapped. Each case replaces one piece of it.
  std::string settings(const std::string& table, const std::string& password,
                       const std::string& key, const std::string& knownHosts) {
    // The password is put in double quotes so a value such as "change me" arrives as one YAML
    // string.
    return "configurations:\n  - name: scada\n    host: 127.0.0.1\n    user: ferry\n"
           "    password: \"" +
           password +
           "\"\n    dbname: fieldbook\n    dest_dbname: copy\n"
           "    tables:\n      - " +
           table +
           "\n"
           "destinations:\n  - {host: 10.0.0.9, password: pw, sftp_user: filesync, "
           "sftp_key_file: " +
           key +
           "}\n"
           "daemon: {interval_seconds: 5, batch_size: 10, known_hosts_file: " +
           knownHosts + "}\n";
  }

  fs::path dir_;
};

// Runs every case against the same directory, overwriting site.yaml each time.
TEST_F(CheckSettings, ListsEveryProblemAndShowsSecretsMasked) {
  const std::string goodTable =
      "{name: readings, dest_table: readings, key_field: id, where_condition: \"q > 0\", "
      "field_map: {id: id, attachment: path}, file_columns: [attachment]}";
  // Full paths are passed so the settings name the files SetUp made, not the defaults.
  const std::string key = (dir_ / "id_ed25519").string();
  const std::string hosts = (dir_ / "known_hosts").string();
  struct Case {
    std::string name;
    std::string yaml;
    std::vector<std::string> problems;  // each expected within one problem line, in order
  };
  // Expected lines are substrings, so a case may pin only the telling part of a message, as
  // "several at once" and the metrics case do.
  const Case cases[] = {
      {"clean", settings(goodTable, "s3cret", key, hosts), {}},
      {"misspelt key",
       settings("{name: r, dest_table: r, key_field: id, where_conditon: \"q > 0\"}", "s3cret", key,
                hosts),
       {R"(unknown key "where_conditon" in configurations[0].tables[0]: did you mean "where_condition"?)"}},
      {"file column not mapped",
       settings("{name: r, dest_table: r, key_field: id, field_map: {id: id}, "
                "file_columns: [attachment]}",
                "s3cret", key, hosts),
       {R"(file column "attachment" in configurations[0].tables[0] is not in its field_map)"}},
      {"sample password",
       settings(goodTable, "change me", key, hosts),
       {R"(configurations[0].password still holds the sample value "change me")"}},
      {"key file and known hosts missing",
       settings(goodTable, "s3cret", (dir_ / "none").string(), (dir_ / "gone").string()),
       {"destinations[0].sftp_key_file cannot be read: open " + (dir_ / "none").string() +
            ": No such file",
        "daemon.known_hosts_file cannot be read: open " + (dir_ / "gone").string() +
            ": No such file"}},
      // Without file columns SFTP is not needed, so the default key and known-hosts files
      // are not required.
      {"no file columns",
       "configurations: [{dest_dbname: d, tables: [{name: r, dest_table: r, key_field: id}]}]\n"
       "destinations: [{host: h}]\ndaemon: {interval_seconds: 5, batch_size: 10}\n",
       {}},
      // Left out, the daemon section would copy nothing (LIMIT 0) in a loop without pause;
      // an explicit interval of 0 is a choice.
      {"no daemon section",
       "configurations: [{dest_dbname: d}]\ndestinations: [{host: h}]\n",
       {"daemon.batch_size is missing or 0: every select would end in LIMIT 0",
        "daemon.interval_seconds is not set"}},
      {"batch size zero, no pause on purpose",
       "configurations: [{dest_dbname: d}]\ndestinations: [{host: h}]\n"
       "daemon: {interval_seconds: 0, batch_size: 0}\n",
       {"daemon.batch_size is missing or 0"}},
      {"negative values",
       "configurations: [{dest_dbname: d}]\ndestinations: [{host: h}]\n"
       "daemon: {interval_seconds: -1, batch_size: -5}\n",
       {"daemon.batch_size is -5"}},
      {"several at once",
       settings("{name: r, key_field: id, file_columns: [f]}", "change me", key, hosts),
       {"password still holds the sample value", R"(file column "f")", "dest_table is empty"}},
      // A name that needs quoting but has none, and one that is quoted: only the first is
      // a problem.
      {"table names",
       settings("{name: Field Data, dest_table: 'scada.\"Readings\"', key_field: id}", "s3cret",
                key, hosts),
       {R"(configurations[0].tables[0].name: "Field Data" is not a table name)"}},
      {"metrics listener without a port",
       "configurations: [{dest_dbname: d}]\ndestinations: [{host: h}]\n"
       "daemon: {interval_seconds: 5, batch_size: 10, metrics_listen: \"localhost\"}\n",
       {"daemon.metrics_listen: "}},
      {"refused at load",
       "configurations: [{name: x}]\ndestinations: [{}]\n",
       {"❌ Configuration[x]: dest_dbname is required"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(dir_ / "site.yaml", c.yaml);
    // The file is named site.yaml so the clean case can look for the log path under
    // .../rowferry/site/.
    auto report = checkSettings((dir_ / "site.yaml").string());
    const auto& found = report.problems();
    // ASSERT returns from the whole test body, so a count mismatch stops the remaining cases too;
    // the found lines are printed to show why.
    ASSERT_EQ(found.size(), c.problems.size()) << ::testing::PrintToString(found);
    for (std::size_t i = 0; i < found.size(); ++i)
      EXPECT_NE(found[i].find(c.problems[i]), std::string::npos) << found[i];

    // The status is 1 exactly when some problem was found, 0 otherwise.
    EXPECT_EQ(report.exitStatus(), c.problems.empty() ? 0 : 1);
    const std::string printed = report.text();
    // Checked for every case, not only those whose settings hold "s3cret", so a secret never leaks
    // through any message.
    EXPECT_EQ(printed.find("s3cret"), std::string::npos) << printed;
    if (c.name == "clean") {
      // The clean case pins the derived values: the masked password, the log path from "site", the
      // default port 5432 for a host given without one, the destination's database taken from
      // dest_dbname "copy", and SFTP on port 22 as the filesync user.
      EXPECT_NE(printed.find("configurations[0].password = ***"), std::string::npos) << printed;
      EXPECT_NE(printed.find("/var/log/tesselware/softswitch/rowferry/site/data-transfer.log"),
                std::string::npos);
      EXPECT_NE(printed.find("127.0.0.1:5432 database fieldbook"), std::string::npos);
      EXPECT_NE(printed.find("10.0.0.9:5432 database copy"), std::string::npos);
      EXPECT_NE(printed.find("filesync@10.0.0.9:22"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace rowferry
