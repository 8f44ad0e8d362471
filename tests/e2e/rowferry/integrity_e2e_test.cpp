// rowferry against sources that make a row's outcome hard to record: tables whose names need
// quoting, a source that refuses the status updates, a source session ended in the middle of
// a batch; and values written to resemble log lines.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/e2e/rowferry/rowferry_fixture.h"

namespace rowferry_e2e {
namespace {

class RowferryIntegrity : public RowferryTest {
 protected:
  void SetUp() override {
    pg_.createDatabase("src");
    pg_.createDatabase("dst");
  }
  // One configuration per entry of `sources` (YAML flow mappings' bodies without dbname and
  // dest_dbname) from src to dst, one destination, a cycle a second.
  std::string settings(const std::vector<std::string>& sources, const std::string& dest = "",
                       int batch = 100) {
    std::string y = "configurations:\n";
    for (const auto& s : sources) y += "  - {dbname: src, dest_dbname: dst, " + s + "}\n";
    return y + "destinations:\n  - {" + dbFields("plain", "") + dest +
           "}\ndaemon: {interval_seconds: 1, batch_size: " + std::to_string(batch) + "}\n";
  }
  int count(const std::string& db, const std::string& sql) { return std::stoi(pg_.psql(db, sql)); }
  PgServer pg_;
};

// Names with upper case and blanks carry their double quotes in the settings, schema or not;
// the check, the select, the insert, the status update and the partial index all take them,
// and a name that needs quotes but has none is refused before any statement is built of it.
TEST_F(RowferryIntegrity, QuotedAndSchemaQualifiedNamesAreCopied) {
  const std::string columns = "(id int PRIMARY KEY, v text, \"Sent\" int, is_remote_data boolean)";
  for (const char* db : {"src", "dst"})
    pg_.psql(db, "CREATE SCHEMA scada; CREATE TABLE \"Field Data\" " + columns +
                     "; CREATE TABLE scada.\"Readings\" " + columns);
  pg_.psql("src",
           "INSERT INTO \"Field Data\" (id, v) VALUES (1, 'a'), (2, 'b');"
           "INSERT INTO scada.\"Readings\" (id, v) VALUES (7, 'r')");
  auto p = start("quoted", settings({"name: c, " + dbFields("plain", "") +
                                     ", tables: ["
                                     "{name: '\"Field Data\"', dest_table: 'scada.\"Readings\"', "
                                     "key_field: id, field_map: {id: id, v: v}}, "
                                     "{name: 'scada.\"Readings\"', dest_table: '\"Field Data\"', "
                                     "key_field: id, field_map: {id: id, v: v}}, "
                                     "{name: Field Data, dest_table: x, key_field: id}]"},
                                    ", sync_status_field: '\"Sent\"'"));
  ASSERT_TRUE(waitLog("✅ Table scada.\"Readings\": synced=1, failed=0")) << log();
  EXPECT_NE(log().find("✅ Table \"Field Data\": synced=2, failed=0"), std::string::npos) << log();
  EXPECT_EQ(pg_.psql("dst", "SELECT id, v, is_remote_data FROM scada.\"Readings\" ORDER BY id"),
            "1|a|t\n2|b|t");
  EXPECT_EQ(pg_.psql("dst", "SELECT id, v FROM \"Field Data\""), "7|r");
  EXPECT_EQ(pg_.psql("src",
                     "SELECT string_agg(id || ':' || \"Sent\", ' ' ORDER BY id) FROM "
                     "(SELECT * FROM \"Field Data\" UNION ALL SELECT * FROM "
                     "scada.\"Readings\") t"),
            "1:1 2:1 7:1");
  // Each source table has its partial index, under the name the log gives.
  EXPECT_EQ(pg_.psql("src",
                     "SELECT string_agg(schemaname || '.' || indexname, ' ' ORDER BY indexname) "
                     "FROM pg_indexes WHERE indexname LIKE 'idx_%'"),
            "public.idx_Field Data_Sent_key scada.idx_Readings_Sent_key");
  std::string text = log();
  for (const char* line : {
           "🔍 Checking if table exists in SOURCE database: schema='public', table='Field Data'",
           "🔍 Checking if table exists in DESTINATION database: schema='scada', table='Readings'",
           "✅ Created partial index: idx_Field Data_Sent_key",
           "❌ Cannot check table Field Data in SOURCE database: \"Field Data\" is not a table name",
           "❌ Skipping sync for Field Data: source table does not exist",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

// A login that may only read the table, and a session that is read-only as on a hot-standby
// replica: the first row's update fails, the batch stops there, and later cycles copy nothing
// until the source takes updates. That one row is all that reaches the destination twice.
TEST_F(RowferryIntegrity, SourceThatRefusesStatusUpdatesRepeatsAtMostOneRow) {
  for (const char* t : {"ro", "rd"}) {
    pg_.psql("src", std::string("CREATE TABLE ") + t +
                        " (id int PRIMARY KEY, is_synced int, is_remote_data boolean);"
                        "INSERT INTO " +
                        t + " (id) SELECT generate_series(1, 5)");
    pg_.psql("dst", std::string("CREATE TABLE ") + t + " (id int, is_remote_data boolean)");
  }
  pg_.psql("src",
           "CREATE ROLE reader LOGIN; GRANT SELECT ON ro TO reader;"
           "CREATE ROLE standby LOGIN; GRANT SELECT, UPDATE ON rd TO standby;"
           "ALTER ROLE standby SET default_transaction_read_only = on");
  auto p = start("refusing", settings({"name: sel, " + dbFields("reader", "") +
                                           ", tables: [{name: ro, dest_table: ro, key_field: id, "
                                           "field_map: {id: id}}]",
                                       "name: rep, " + dbFields("standby", "") +
                                           ", tables: [{name: rd, dest_table: rd, key_field: id, "
                                           "field_map: {id: id}}]"}));
  ASSERT_TRUE(waitLog("⏸ Sleeping 1 seconds…", 4)) << log();
  std::string text = log();
  for (const char* line : {
           "🚫 CONFIGURATION[sel] refuses status updates of ro: ERROR: permission denied for "
           "table ro (SQLSTATE 42501); the batch stops and no row of ro is copied until it takes "
           "them (a hot-standby replica, or a login without UPDATE on is_synced)",
           "🚫 CONFIGURATION[rep] refuses status updates of rd: ERROR: cannot execute UPDATE in a "
           "read-only transaction (SQLSTATE 25006)",
           "⚠️ Skipping ro: CONFIGURATION[sel] still refuses status updates: ERROR: permission "
           "denied for table ro (SQLSTATE 42501)",
           "⚠️ Skipping rd: CONFIGURATION[rep] still refuses status updates: ERROR: cannot "
           "execute UPDATE in a read-only transaction (SQLSTATE 25006)",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  EXPECT_EQ(countOf(text, "refuses status updates of ro:"), 1u);
  EXPECT_EQ(pg_.psql("dst", "SELECT string_agg(id::text, ' ') FROM ro"), "1");
  EXPECT_EQ(pg_.psql("dst", "SELECT string_agg(id::text, ' ') FROM rd"), "1");
  EXPECT_EQ(count("src", "SELECT count(*) FROM ro WHERE is_synced IS NULL"), 5);

  // Once the source takes updates, every row goes, and only the first one twice.
  pg_.psql("src", "GRANT UPDATE ON ro TO reader; ALTER ROLE standby RESET ALL");
  // The role's setting holds for new sessions; end the kept one so the next is made afresh.
  pg_.psql("src",
           "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = "
           "'standby'");
  ASSERT_TRUE(waitUntil(
      [&] {
        return count("src",
                     "SELECT count(*) FROM ro, rd WHERE ro.is_synced = 1 AND "
                     "rd.is_synced = 1 AND ro.id = rd.id") == 5;
      },
      30s))
      << log();
  EXPECT_NE(log().find("✅ CONFIGURATION[sel] takes status updates of ro again"), std::string::npos);
  for (const char* t : {"ro", "rd"})
    EXPECT_EQ(
        pg_.psql("dst", std::string("SELECT string_agg(id::text, ' ' ORDER BY id) FROM ") + t),
        "1 1 2 3 4 5");
}

// The source session is ended while the batch is under way: the batch stops at the first
// status update that fails, so at most the row in flight is copied again.
TEST_F(RowferryIntegrity, SourceLostMidBatchCopiesAtMostTheRowInFlightTwice) {
  pg_.psql("src",
           "CREATE TABLE w (id int PRIMARY KEY, is_synced int, is_remote_data boolean);"
           "INSERT INTO w (id) SELECT generate_series(1, 300)");
  // Each insert takes a while, so the source session can be ended in the middle.
  pg_.psql("dst",
           "CREATE TABLE w (id int, is_remote_data boolean);"
           "CREATE FUNCTION slow() RETURNS trigger LANGUAGE plpgsql AS "
           "$$ BEGIN PERFORM pg_sleep(0.01); RETURN NEW; END $$;"
           "CREATE TRIGGER slow BEFORE INSERT ON w FOR EACH ROW EXECUTE FUNCTION slow()");
  auto p = start("lost", settings({"name: c, " + dbFields("plain", "") +
                                   ", tables: [{name: w, dest_table: w, key_field: id, "
                                   "field_map: {id: id}}]"},
                                  "", 1000));
  ASSERT_TRUE(waitLog("📝 Executing INSERT query: INSERT INTO w", 30)) << log();
  EXPECT_EQ(pg_.psql("src",
                     "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE "
                     "datname = 'src' AND application_name = 'remote-data-sync-read'"),
            "1");
  ASSERT_TRUE(waitLog("✅ Table w: synced=")) << log();
  EXPECT_NE(log().find("🚫 CONFIGURATION[c] connection lost during the batch of w: the batch "
                       "stops, the row with key="),
            std::string::npos)
      << log();
  // Right after the batch: the destination holds the marked rows and at most one more.
  const int copied = count("dst", "SELECT count(*) FROM w");
  const int marked = count("src", "SELECT count(*) FROM w WHERE is_synced = 1");
  EXPECT_LT(marked, 300);
  EXPECT_LE(copied - marked, 1) << copied << " copied, " << marked << " marked";

  ASSERT_TRUE(waitUntil(
      [&] { return count("src", "SELECT count(*) FROM w WHERE is_synced = 1") == 300; }, 60s))
      << log();
  EXPECT_EQ(count("dst", "SELECT count(DISTINCT id) FROM w"), 300);
  EXPECT_LE(count("dst", "SELECT count(*) FROM w"), 301);
}

// Values holding line breaks, escape sequences and megabytes: every log line stays one event,
// a wide value is cut with its length given, and the values arrive whole.
TEST_F(RowferryIntegrity, ValuesCannotForgeOrFloodLogLines) {
  const std::string forged = "2026/01/01 00:00:00 OK Table forged: synced=9, failed=0";
  pg_.psql("src",
           "CREATE TABLE v (k text PRIMARY KEY, t text, is_synced int, is_remote_data boolean);"
           "INSERT INTO v (k, t) VALUES (E'k\\n" +
               forged + "', E'a\\n" + forged +
               "\\r\\u001b[2J'), ('wide', repeat('x', 5 << 20));"
               "CREATE TABLE n (id int PRIMARY KEY, t text, is_synced int, is_remote_data boolean);"
               "INSERT INTO n VALUES (1, E'12\\n" +
               forged + "')");
  pg_.psql("dst",
           "CREATE TABLE v (k text, t text, is_remote_data boolean);"
           "CREATE TABLE n (id int, t int, is_remote_data boolean)");
  auto p = start("forged", settings({"name: c, " + dbFields("plain", "") +
                                     ", tables: [{name: v, dest_table: v, key_field: k, "
                                     "field_map: {k: k, t: t}}, {name: n, dest_table: n, "
                                     "key_field: id, field_map: {id: id, t: t}}]"}));
  ASSERT_TRUE(waitLog("✅ Table n: synced=0, failed=1")) << log();
  EXPECT_EQ(pg_.psql("dst", "SELECT k, md5(t) FROM v ORDER BY k"),
            pg_.psql("src", "SELECT k, md5(t) FROM v ORDER BY k"));
  EXPECT_EQ(pg_.psql("src",
                     "SELECT string_agg(coalesce(is_synced, 0)::text, ' ' ORDER BY k) "
                     "FROM v"),
            "1 1");
  std::string text = log();
  // Every line is rowferry's own: none starts with the forged text, and one row's lines carry
  // its value escaped.
  EXPECT_EQ(text.find("\n" + forged), std::string::npos) << text;
  EXPECT_EQ(text.find("\x1b"), std::string::npos);
  for (const std::string& line : {
           "📝 Executing INSERT query: INSERT INTO v (k, t, is_remote_data) VALUES ($1, $2, $3) "
           "(values: [k\\n" +
               forged + " a\\n" + forged + "\\r\\x1B[2J true])",
           "🔍 DEBUG: Passed file transfer check, proceeding to INSERT for keyVal=k\\n" + forged,
           "(values: [wide " + std::string(1024, 'x') + "...(5242880 bytes) true])",
           "❌ INSERT query failed: ERROR: invalid input syntax for type integer: \"12\\n" + forged +
               "\" (SQLSTATE 22P02)",
           "❌ Failed INSERT values were: [1 12\\n" + forged + " true]",
       })
    EXPECT_NE(text.find(line + "\n"), std::string::npos) << line.substr(0, 200);
  // The 5 MiB value took a few KiB of log, not its size.
  EXPECT_LT(text.size(), 200u * 1024);
}

}  // namespace
}  // namespace rowferry_e2e
