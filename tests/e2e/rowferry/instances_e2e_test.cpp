// rowferry beside other sessions: a second process on the same settings, and a destination
// that cannot take rows for a while (read-only, as a hot standby after a fail-over).
#include <gtest/gtest.h>

#include <thread>

#include "tests/e2e/rowferry/rowferry_fixture.h"

namespace rowferry_e2e {
namespace {

class RowferryInstances : public RowferryTest {
 protected:
  void SetUp() override {
    pg_.createDatabase("src");
    pg_.createDatabase("dst");
    pg_.psql("src",
             "CREATE TABLE t (id int PRIMARY KEY, v text, is_synced int DEFAULT 0, "
             "is_remote_data boolean)");
    // No key at the destination: a row copied twice is there twice.
    pg_.psql("dst", "CREATE TABLE t (id int, v text, is_remote_data boolean)");
  }
  std::string settings() {
    return "configurations:\n  - {name: c, dbname: src, dest_dbname: dst, " +
           dbFields("plain", "") +
           ", tables: [{name: t, dest_table: t, key_field: id, field_map: {id: id, v: v}}]}\n"
           "destinations:\n  - {" +
           dbFields("plain", "") + "}\ndaemon: {interval_seconds: 1, batch_size: 500}\n";
  }
  void addRows(int n) {
    pg_.psql("src", "INSERT INTO t (id, v) SELECT g, 'v' || g FROM generate_series(1, " +
                        std::to_string(n) + ") g");
  }
  std::string count(const std::string& db, const std::string& sql) { return pg_.psql(db, sql); }
  PgServer pg_;
};

// Two processes on one settings file, started together on rows whose batch takes seconds:
// each table's batch runs under an advisory lock on the source, so the second skips the
// table while the first copies it, and every row arrives once.
TEST_F(RowferryInstances, TwoProcessesOnTheSameSettingsCopyEachRowOnce) {
  pg_.psql("dst",
           "CREATE FUNCTION slow() RETURNS trigger LANGUAGE plpgsql AS "
           "$$ BEGIN PERFORM pg_sleep(0.02); RETURN NEW; END $$; "
           "CREATE TRIGGER slow BEFORE INSERT ON t FOR EACH ROW EXECUTE FUNCTION slow()");
  addRows(150);
  // The second under a copy of the file, so that each has a log of its own to read.
  writeFile(scratch() / "twice-b.yaml", settings());
  Process second({ROWFERRY_BIN, "-config", (scratch() / "twice-b.yaml").string()},
                 {.stdoutFile = scratch() / "stdout2", .stderrFile = scratch() / "stderr2"});
  const fs::path secondLog = kLogDir / "twice-b" / "data-transfer.log";
  auto first = start("twice", settings());
  ASSERT_TRUE(waitUntil(
      [&] { return count("src", "SELECT count(*) FROM t WHERE is_synced = 1") == "150"; }, 40s))
      << log();
  // Both have had another cycle since (a cycle a second).
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(count("dst", "SELECT count(*), count(DISTINCT id) FROM t"), "150|150");
  const std::string both = log() + readFile(secondLog);
  // Once a cycle while the other copies.
  EXPECT_GE(countOf(both,
                    "⏭️ Skipping t this cycle: another session holds its lock on "
                    "CONFIGURATION[c] (another rowferry on the same source)"),
            1u)
      << both;
  EXPECT_TRUE(first.running());
  EXPECT_TRUE(second.running()) << readFile(scratch() / "stdout2")
                                << readFile(scratch() / "stderr2");
  // The lock is given back after each batch: no session keeps it between cycles.
  EXPECT_TRUE(waitUntil(
      [&] {
        return count("src",
                     "SELECT count(*) FROM pg_locks WHERE "
                     "locktype = 'advisory'") == "0";
      },
      5s));
}

// A destination that is read-only (as a hot standby) refuses every insert with SQLSTATE
// 25006: that says nothing about the rows, so they stay pending, once a cycle it is said,
// and once the destination takes writes again each row is copied once.
TEST_F(RowferryInstances, RowsWaitWhileTheDestinationIsReadOnly) {
  pg_.psql("dst", "ALTER DATABASE dst SET default_transaction_read_only = on");
  addRows(3);
  auto p = start("readonly", settings());
  const std::string line =
      "⚠️ The destination cannot take rows for now, rows of t stay pending until the next "
      "cycle: ERROR: cannot execute INSERT in a read-only transaction (SQLSTATE 25006)";
  ASSERT_TRUE(waitLog(line, 2)) << log();
  const std::size_t cycles = countOf(log(), "⏸ Sleeping");
  ASSERT_TRUE(waitLog("⏸ Sleeping", cycles + 1));
  EXPECT_EQ(count("src", "SELECT string_agg(id || ':' || is_synced, ' ' ORDER BY id) FROM t"),
            "1:0 2:0 3:0");
  EXPECT_EQ(count("dst", "SELECT count(*) FROM t"), "0");
  std::string text = log();
  // One line a cycle, and the batch stops at its first row.
  EXPECT_EQ(countOf(text, "⚠️ The destination cannot take rows"),
            countOf(text, "❌ INSERT query failed"))
      << text;
  EXPECT_EQ(text.find("❌ Insert failed for t"), std::string::npos) << text;

  // Writable again; rowferry's session started read-only, so it is ended and reconnects.
  pg_.psql("src", "ALTER DATABASE dst RESET default_transaction_read_only");
  pg_.psql("dst",
           "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = 'dst' AND "
           "application_name = 'remote-data-sync-update'");
  ASSERT_TRUE(waitUntil(
      [&] {
        return count("src",
                     "SELECT string_agg(id || ':' || is_synced, ' ' "
                     "ORDER BY id) FROM t") == "1:1 2:1 3:1";
      },
      20s))
      << log();
  EXPECT_EQ(count("dst", "SELECT string_agg(id::text, ' ' ORDER BY id) FROM t"), "1 2 3");
}

}  // namespace
}  // namespace rowferry_e2e
