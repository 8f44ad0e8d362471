// rowferry against real PostgreSQL servers, each scenario in its own sandbox.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "tests/e2e/rowferry/rowferry_fixture.h"

namespace rowferry_e2e {
namespace {

using RowferryStartup = RowferryTest;

// Two configurations read the same source database src: the entry named north logs in as ferry
// with a password and copies to dst, and the unnamed second entry logs in as plain without one and
// copies to archive. Being the entry at index 1, it is labelled config1 in the log.
TEST_F(RowferryStartup, FirstCycleConnectsEmptySlotsWithLabelsAndPasswordIntact) {
  PgServer pg;
  pg.createDatabase("src");
  pg.createDatabase("dst");
  pg.createDatabase("archive");
  // The password holds a blank and a quote; it must reach the server intact and never
  // appear in the log.
  auto p =
      start("site-a",
            "configurations:\n"
            "  - {name: north, dbname: src, dest_dbname: dst, " +
                dbFields("ferry", kFerryPassword) + "}\n" +
                "  - {dbname: src, dest_dbname: archive, " + dbFields("plain", "") +
                "}\n"
                "destinations:\n  - {" +
                dbFields("plain", "") + "}\n" + "daemon: {interval_seconds: 1, batch_size: 10}\n");
  // The sleep line is written at the end of each cycle, so waiting for it twice means one whole
  // cycle has finished and the second has run, and connections from the first cycle have had a
  // chance to be reused.
  ASSERT_TRUE(waitLog("⏸ Sleeping 1 seconds…", 2)) << log();
  std::string text = log();
  // Each listed line must appear somewhere in the log, in any order. With a password, the
  // connection string shows password=*** in its place; for the password-less user plain the field
  // is left out altogether.
  for (const char* line : {
           "🔄 Reconnecting to CONFIGURATION[north]: src...",
           "🔗 Connection string (with password): host=127.0.0.1 port=5432 user=ferry "
           "password=*** dbname=src sslmode=disable application_name=remote-data-sync-read",
           "🔗 Attempting to connect to database: host=127.0.0.1 port=5432 dbname=src "
           "user=ferry sslmode=disable",
           "🧪 Testing database connection...",
           "✅ Database connection successful to: src",
           "✅ Successfully reconnected to CONFIGURATION[north]",
           "🔗 Connection string (no password): host=127.0.0.1 port=5432 user=plain dbname=src "
           "sslmode=disable application_name=remote-data-sync-read",
           "🔄 Reconnecting to CONFIGURATION[north]->DESTINATION[0](dst): dst...",
           "🔄 Syncing CONFIGURATION[north] to DESTINATION[0] (database: dst)...",
           "🔄 Syncing CONFIGURATION[config1] to DESTINATION[0] (database: archive)...",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  // Had a kept connection been found dead at the second cycle, this text would appear; its absence
  // shows the slots were still live.
  EXPECT_EQ(text.find("connection lost"), std::string::npos);
  EXPECT_EQ(text.find("pa ss"), std::string::npos) << "password leaked into the log";
  // Live connections are kept: each slot connects once across cycles.
  EXPECT_EQ(countOf(text, "Successfully reconnected to CONFIGURATION[north]\n"), 1u);
  // Open sessions are told apart by application_name. Two read sessions (one per configuration's
  // source) and two update sessions are expected. ORDER BY 1 fixes the order, so the rows can be
  // compared as one newline-joined string.
  EXPECT_EQ(pg.psql("postgres",
                    "SELECT application_name FROM pg_stat_activity "
                    "WHERE application_name LIKE 'remote-data-sync-%' "
                    "ORDER BY 1"),
            "remote-data-sync-read\nremote-data-sync-read\n"
            "remote-data-sync-update\nremote-data-sync-update");
}

// With a wrong password the source ping fails, and the configuration is skipped for the cycle.
// Waiting for the skip line twice shows the failure and its hints recur on every cycle, not just
// the first.
TEST_F(RowferryStartup, WrongPasswordGivesPingFailureWithHintsEveryCycle) {
  PgServer pg;
  pg.createDatabase("src");
  auto p = start("site", "configurations:\n  - {name: c, dbname: src, dest_dbname: dst, " +
                             dbFields("ferry", "not the password") + "}\n" + "destinations: [{" +
                             dbFields("plain", "") + "}]\n" +
                             "daemon: {interval_seconds: 1, batch_size: 10}\n");
  ASSERT_TRUE(waitLog("⚠️ Skipping CONFIGURATION[c] this cycle: connection unavailable", 2))
      << log();
  std::string text = log();
  EXPECT_NE(text.find("❌ Connection failed with error: "), std::string::npos) << text;
  EXPECT_NE(text.find("password authentication failed for user \"ferry\""), std::string::npos);
  // Each hint is matched with its trailing newline, so it must stand as a whole line of the log.
  for (const char* hint :
       {"💡 This could be due to:\n", "   - Authentication failure (wrong password)\n",
        "   - Missing CONNECT permission\n",
        "   - PostgreSQL authentication configuration (pg_hba.conf)\n",
        "   - Database not accepting connections\n"})
    EXPECT_NE(text.find(hint), std::string::npos) << hint;
  // The ping error is wrapped into the reconnect failure line, after the server's own error has
  // been logged above.
  EXPECT_NE(text.find("❌ Failed to reconnect to CONFIGURATION[c]: failed to ping database: "),
            std::string::npos);
  EXPECT_EQ(text.find("not the password"), std::string::npos) << "password leaked";
  // No CONFIGURATION[c]->DESTINATION label appears, so a failed source stops the cycle before any
  // destination slot is opened.
  EXPECT_EQ(text.find("CONFIGURATION[c]->DESTINATION"), std::string::npos) << "destination touched";
}

TEST_F(RowferryStartup, ServerRestartBetweenCyclesIsNoticedAndReconnected) {
  PgServer pg;
  pg.createDatabase("src");
  pg.createDatabase("dst");
  auto p =
      start("site", "configurations:\n  - {name: c, dbname: src, dest_dbname: dst, " +
                        dbFields("plain", "") + "}\n" + "destinations: [{" + dbFields("plain", "") +
                        "}]\n" + "daemon: {interval_seconds: 1, batch_size: 10}\n");
  // The first sync line proves the daemon holds live connections before the server is taken away.
  ASSERT_TRUE(waitLog("🔄 Syncing CONFIGURATION[c] to DESTINATION[0] (database: dst)..."));
  // Stopping the server under the daemon leaves its kept connections stale; the next cycle must
  // find that out by itself.
  pg.stop("fast");
  ASSERT_TRUE(waitLog("⚠️ Skipping CONFIGURATION[c] this cycle: connection unavailable"))
      << log();
  pg.start();
  // The argument 2 waits for the second sync line overall, the first having been logged before the
  // stop, so syncing has resumed.
  ASSERT_TRUE(waitLog("🔄 Syncing CONFIGURATION[c] to DESTINATION[0] (database: dst)...", 2))
      << log();
  std::string text = log();
  // Exactly once: only the first cycle after the stop finds a connection that was live before.
  // Later cycles in the outage start from an emptied slot and just fail to connect.
  EXPECT_EQ(countOf(text, "⚠️ CONFIGURATION[c] connection lost, attempting to reconnect..."),
            1u)
      << text;
  // At least two successful reconnects: the initial one and the one after the restart.
  EXPECT_GE(countOf(text, "✅ Successfully reconnected to CONFIGURATION[c]\n"), 2u);
  // The destination slot was emptied as well and reconnects when the source is back.
  EXPECT_GE(countOf(text, "✅ Successfully reconnected to CONFIGURATION[c]->DESTINATION[0](dst)"),
            2u);
}

// Port 5999 has no server, so the source is always unreachable. interval_seconds 0 lets cycles
// follow one another at once.
TEST_F(RowferryStartup, SourceDownIsSkippedEveryCycleWithoutTouchingDestinations) {
  PgServer pg;
  pg.createDatabase("dst");
  auto p = start("site", "configurations:\n  - {name: gone, dbname: src, dest_dbname: dst, " +
                             dbFields("plain", "", 5999) + "}\n" + "destinations: [{" +
                             dbFields("plain", "") + "}]\n" +
                             "daemon: {interval_seconds: 0, batch_size: 10}\n");
  // Three skip lines mean three cycles in a row went by without the source.
  ASSERT_TRUE(waitLog("⚠️ Skipping CONFIGURATION[gone] this cycle: connection unavailable", 3));
  std::string text = log();
  EXPECT_NE(text.find("❌ Connection failed with error: "), std::string::npos);
  // An interval of 0 is accepted and still logs its sleep line.
  EXPECT_NE(text.find("⏸ Sleeping 0 seconds…"), std::string::npos);
  EXPECT_EQ(text.find("CONFIGURATION[gone]->DESTINATION"), std::string::npos);
  // The SFTP upkeep runs all the same.
  EXPECT_NE(text.find("⚠️ SFTP connection unavailable for DESTINATION[0] this cycle: "),
            std::string::npos);
  // A count of 0 means no session of the daemon, read or update, was ever opened on the running
  // server, where the destination lives.
  EXPECT_EQ(pg.psql("postgres",
                    "SELECT count(*) FROM pg_stat_activity "
                    "WHERE application_name LIKE 'remote-data-sync-%'"),
            "0");
}

// Until the log file is set up, messages go to standard error; after that they go only to the
// file.
TEST_F(RowferryStartup, LogFileTakesOverFromStandardError) {
  PgServer pg;
  pg.createDatabase("src");
  auto p = start(
      "site-a", "configurations:\n  - {dbname: src, dest_dbname: src, " + dbFields("plain", "") +
                    "}\n  - {name: second, dbname: src, dest_dbname: src, " +
                    dbFields("plain", "") + "}\n" + "destinations: [{" + dbFields("plain", "") +
                    "}]\n" + "daemon: {interval_seconds: 1, batch_size: 10, log_max_backups: 7}\n");
  // Two sleep lines mean the startup messages are all written and a full cycle has run.
  ASSERT_TRUE(waitLog("⏸ Sleeping 1 seconds…", 2));
  std::string err = readFile(scratch() / "stderr");
  std::string cfg = (scratch() / "site-a.yaml").string();
  // messages strips the 20-character prefix "YYYY/MM/DD HH:MM:SS " from log lines. Lines without
  // the prefix, such as those on standard error, pass through as they are.
  auto lines = messages;
  // Standard error holds exactly these lines, in this order. The unnamed first entry is config0
  // here because it sits at index 0, unlike config1 in the first test.
  EXPECT_EQ(lines(err),
            (std::vector<std::string>{
                "📄 Loading config from: " + cfg,
                "ℹ️ Configuration[config0]: Using default sync status field: is_synced",
                "✅ Configuration[config0]: Source DB=src, Destination DB=src",
                "ℹ️ Configuration[second]: Using default sync status field: is_synced",
                "✅ Configuration[second]: Source DB=src, Destination DB=src",
                "ℹ️ Destination[0]: Using default sync status field: is_synced",
                "🏗️ Built log path from config name: " + logFile_.string(),
            }));
  auto logged = lines(log());
  ASSERT_GE(logged.size(), 3u);
  // The first log file line reports the backups count of 7 from daemon.log_max_backups, next to
  // the other values the settings left out.
  EXPECT_EQ(logged[0], "📁 Logging to file: " + logFile_.string() +
                           " (max: 100MB, backups: 7, age: 28d, compress: false)");
  EXPECT_EQ(logged[1],
            "🟢 Sync daemon started (interval 1s, batch 10, 2 configuration(s), 1 "
            "destination(s))");
  EXPECT_EQ(logged[2],
            "ℹ️ Database connections will be established on-demand during sync cycles");
  // The destination label carries the destination database name in parentheses; here that is src,
  // since dest_dbname is src.
  EXPECT_NE(log().find("🔄 Syncing CONFIGURATION[config0] to DESTINATION[0]"), std::string::npos);
  EXPECT_NE(log().find("CONFIGURATION[config0]->DESTINATION[0](src)"), std::string::npos);
  // Line prefix: local date and time.
  EXPECT_TRUE(std::regex_search(log(), std::regex("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} 📁")));
  struct stat st {};
  ASSERT_EQ(::stat(logFile_.c_str(), &st), 0);
  // Only the permission bits are compared, after masking with 0777; the log file must be 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A plain TEST with no fixture: each case runs the binary to completion and checks its exit status
// and output.
TEST(RowferryCommandLine, ExitStatusesAndStartupFailures) {
  const std::string servers =
      "configurations: [{dest_dbname: d}]\ndestinations: [{host: 127.0.0.1}]\n";
  // ok.yaml is complete, so it can only fail later, at the blocked log directory.
  writeFile(scratch() / "ok.yaml", servers + "daemon: {interval_seconds: 1, batch_size: 10}\n");
  // Without a daemon section nothing would ever be copied, in a loop without pause.
  writeFile(scratch() / "idle.yaml", servers);
  // Each case is one run of the binary with args after the program path.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // expected at the start of standard output (all of it when empty)
    std::string err;  // expected within standard error
  };
  const std::string banner =
      "Rowferry - Version 1.0.0\nPostgreSQL Database Synchronization Daemon\n";
  // Exit status 0 goes with the version and help flags, even when other flags follow. 2 goes with
  // flags the parser rejects, which print flag descriptions on standard error. 1 goes with startup
  // failures. The two idle.yaml cases share their arguments, so a single run has to report both
  // problems.
  const Case cases[] = {
      {{"-version"}, 0, banner, ""},
      {{"--version", "-config", "/nonexistent.yaml"}, 0, banner, ""},
      {{"-help"}, 0, "Usage: rowferry -config <path>", ""},
      {{"-bogus"}, 2, "", "Show version information"},
      {{"-config"}, 2, "", "Path to configuration file (required)"},
      {{},
       1,
       "",
       "❌ Configuration file is required. Use -config flag to specify config file path\n"},
      {{"-config", "/mnt/none.yaml"}, 1, "", "❌ Config file not found: /mnt/none.yaml\n"},
      // The log directory cannot be created where a file stands in the way.
      {{"-config", "/mnt/ok.yaml"},
       1,
       "",
       "❌ Failed to create log directory " + kLogDir.string() + "/ok: "},
      // Refused before the log file is set up.
      {{"-config", "/mnt/idle.yaml"},
       1,
       "",
       "❌ daemon.batch_size is missing or 0: every select would end in LIMIT 0 and no row "
       "would ever be copied; give the rows to copy per table and cycle (at least 1)\n"},
      {{"-config", "/mnt/idle.yaml"},
       1,
       "",
       "❌ daemon.interval_seconds is not set: the cycle would repeat without pause and fill "
       "the log; give the seconds to pause after each cycle (0 runs without pause on purpose)\n"},
  };
  // kLogDir is created as an empty regular file, so any directory beneath it, such as kLogDir/ok,
  // cannot be made.
  mustSh("mkdir -p /var/log/tesselware/softswitch && touch " + kLogDir.string());
  for (const auto& c : cases) {
    // Failures are labelled with the first argument, or "(none)" for the run without arguments.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    std::vector<std::string> argv = {ROWFERRY_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The output files are removed first, so a run that writes nothing is not judged by the
    // previous case's output.
    fs::remove(scratch() / "out");
    fs::remove(scratch() / "err");
    Process p(argv, {.stdoutFile = scratch() / "out", .stderrFile = scratch() / "err"});
    // A run still going after 10 seconds gives no status, which fails this comparison.
    EXPECT_EQ(p.wait(10s), c.status);
    const std::string out = readFile(scratch() / "out");
    if (c.out.empty())
      EXPECT_EQ(out, "");
    else
      EXPECT_TRUE(out.starts_with(c.out)) << out;
    // When c.err is empty, find returns 0, so the check always passes and standard error goes
    // unchecked.
    EXPECT_NE(readFile(scratch() / "err").find(c.err), std::string::npos)
        << readFile(scratch() / "err");
  }
  // -check reads the same file, connects to nothing and writes nothing, so the blocked log
  // directory does not matter to it.
  const std::pair<const char*, const char*> checks[] = {
      {"/mnt/ok.yaml", "\nno problems found\n"},
      {"/mnt/none.yaml", "❌ Config file not found"},
      {"/mnt/idle.yaml", "daemon.batch_size is missing or 0"},
      {"/mnt/idle.yaml", "daemon.interval_seconds is not set"},
  };
  for (const auto& [file, text] : checks) {
    SCOPED_TRACE(file);
    // Only standard output is captured; -check reports there, including failures that a normal
    // start writes to standard error.
    Process p({ROWFERRY_BIN, "-config", file, "-check"}, {.stdoutFile = scratch() / "out"});
    // Only ok.yaml passes -check; every other file gives exit status 1.
    EXPECT_EQ(p.wait(10s), std::string_view(file) == "/mnt/ok.yaml" ? 0 : 1);
    std::string out = readFile(scratch() / "out");
    EXPECT_NE(out.find(text), std::string::npos) << out;
  }
  // After all these runs the blocking file is still a regular file, so no run replaced it with a
  // directory.
  EXPECT_TRUE(fs::is_regular_file(kLogDir));
}

}  // namespace
}  // namespace rowferry_e2e
