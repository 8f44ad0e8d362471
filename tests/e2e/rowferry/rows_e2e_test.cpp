// rowferry's batches against real PostgreSQL servers: rows, status values and indexes.
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "tests/e2e/rowferry/rowferry_fixture.h"

namespace rowferry_e2e {
namespace {

// Each test gets its own PgServer, made with the fixture, with the databases src and dst created
// in SetUp.
class RowferryRows : public RowferryTest {
 protected:
  void SetUp() override {
    pg_.createDatabase("src");
    pg_.createDatabase("dst");
  }
  // One configuration (src -> dst) with `tables` (YAML list items), one or more
  // destinations (YAML flow mappings), and the daemon section.
  std::string settings(const std::string& tables, const std::vector<std::string>& dests,
                       const std::string& daemon = "{interval_seconds: 1, batch_size: 100}") {
    // The configuration is written in block style with tables indented six spaces, so callers pass
    // list items that begin with "      - ". Each destination string gets a "  - " prefix.
    std::string y = "configurations:\n  - name: c\n    dbname: src\n    dest_dbname: dst\n    " +
                    std::string("host: 127.0.0.1\n    port: 5432\n    user: plain\n    ") +
                    "sslmode: disable\n    tables:\n" + tables + "destinations:\n";
    for (const auto& d : dests) y += "  - " + d + "\n";
    return y + "daemon: " + daemon + "\n";
  }
  // extra must begin with ", ", because it is appended inside the braces after dbFields' last
  // field.
  std::string plainDest(const std::string& extra = "") {
    return "{" + dbFields("plain", "") + extra + "}";
  }
  PgServer pg_;
};

TEST_F(RowferryRows, EveryKindArrivesEqualWithStatusOneAndRemoteMarker) {
  const std::string columns =
      "b boolean, s smallint, i integer, l bigint, r real, d double precision, t text, "
      "v varchar(80), c \"char\", y bytea, dt date, ts timestamp, tz timestamptz, tm time, "
      "ttz timetz, n numeric, fixed character(6), u uuid, j json, a integer[]";
  // The source has the status column is_synced and the marker is_remote_data. The destination has
  // only the marker, which each copied row gets as true.
  pg_.psql("src", "CREATE TABLE kinds (id integer PRIMARY KEY, " + columns +
                      ", is_synced integer, is_remote_data boolean)");
  pg_.psql("dst",
           "CREATE TABLE kinds (id integer PRIMARY KEY, " + columns + ", is_remote_data boolean)");
  // Row 1 holds edge values: smallint minimum, integer maximum, bigint minimum, a bytea of all 256
  // byte values built by string_agg over 0 to 255, and timestamps with microseconds and offsets.
  // Row 2 is mostly NULL, with an empty bytea and array. Its status 0 and marker false still count
  // as pending.
  pg_.psql(
      "src",
      "INSERT INTO kinds VALUES (1, true, -32768, 2147483647, -9223372036854775808, "
      "3.4028235e38, 0.30000000000000004, 'fifty characters of text..........................', "
      "'vär', 'q', (SELECT string_agg(set_byte('\\x00'::bytea, 0, g), ''::bytea) "
      "FROM generate_series(0, 255) g), '2026-02-05', '2026-02-05 07:37:22.123456', "
      "'2026-02-05 07:37:22.5+05:30', '23:59:59.999999', '01:02:03+04', "
      "12345678901234567890.000000000001, 'ab', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', "
      "'{\"k\": [1, 2]}', '{1,NULL,3}', NULL, NULL), "
      "(2, NULL, NULL, NULL, NULL, NULL, 1e-300, NULL, NULL, NULL, '', NULL, NULL, NULL, "
      "NULL, NULL, NULL, NULL, NULL, NULL, '{}', 0, false)");
  // Each column is mapped to itself, giving "id: id, b: b, …, a: a".
  std::string fieldMap = "id: id";
  for (const char* c : {"b",  "s",  "i",  "l",  "r",   "d", "t",     "v", "c", "y",
                        "dt", "ts", "tz", "tm", "ttz", "n", "fixed", "u", "j", "a"})
    fieldMap += std::string(", ") + c + ": " + c;
  auto p = start("kinds", settings("      - {name: kinds, dest_table: kinds, key_field: id, "
                                   "field_map: {" +
                                       fieldMap + "}}\n",
                                   {plainDest()}));
  // The first cycle copies both rows; a later cycle finding none shows both were marked.
  ASSERT_TRUE(waitLog("✅ Table kinds: synced=2, failed=0")) << log();
  ASSERT_TRUE(waitLog("✅ Table kinds: synced=0, failed=0"));
  // Value for value: compare the text of each column read back with exact float digits.
  const std::string read = "SET extra_float_digits = 3; SELECT id, " +
                           std::string("b, s, i, l, r, d, t, v, c, encode(y, 'hex'), dt, ts, ") +
                           "tz, tm, ttz, n, fixed, u, j, a FROM kinds ORDER BY id";
  EXPECT_EQ(pg_.psql("dst", read), pg_.psql("src", read));
  EXPECT_EQ(pg_.psql("dst", "SELECT count(*) FROM kinds WHERE is_remote_data"), "2");
  // Row 2 started at status 0 and is now 1 like row 1: a successful copy sets the status to 1.
  EXPECT_EQ(pg_.psql("src", "SELECT id, is_synced FROM kinds ORDER BY id"), "1|1\n2|1");
  // The type report comes once per call, with samples cut at 37 bytes.
  std::string text = log();
  // Two cycles ran, yet the type report appears only once.
  EXPECT_EQ(countOf(text, "🧩 Data types for 'kinds':"), 1u);
  // smallint is reported as integer, and character(6) as bytes with its padding kept in the
  // sample.
  for (const char* line : {
           "   t                    → text       sample='fifty characters of text................'",
           "   s                    → integer    sample='-32768'",
           "   d                    → double     sample='0.30000000000000004'",
           "   b                    → boolean    sample='true'",
           "   fixed                → bytes      sample='ab    '",
           "   ts                   → timestamp  sample='2026-02-05 07:37:22.123456'",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line;
  // The status update matches on xmin as well as the key, so a row that changed after it was read
  // is not marked.
  EXPECT_NE(
      text.find(
          "📝 Executing status UPDATE query: UPDATE kinds SET is_synced=1 WHERE id=$1 AND xmin=$2 "
          "(key: 1, status: 1)"),
      std::string::npos);
}

// The destination's CHECK (v < 100) refuses row 2 (v = 500), while rows 1 and 3 go through in the
// same batch.
TEST_F(RowferryRows, RefusedInsertIsMarkedMinusOneAndTheBatchGoesOn) {
  pg_.psql("src",
           "CREATE TABLE m (id int PRIMARY KEY, v int, is_synced int, is_remote_data boolean);"
           "INSERT INTO m (id, v) VALUES (1, 10), (2, 500), (3, 30)");
  pg_.psql("dst",
           "CREATE TABLE m (id int PRIMARY KEY, v int CHECK (v < 100), is_remote_data boolean)");
  auto p = start("refused", settings("      - {name: m, dest_table: m, key_field: id, "
                                     "field_map: {id: id, v: v}}\n",
                                     {plainDest()}));
  ASSERT_TRUE(waitLog("✅ Table m: synced=2, failed=1")) << log();
  // The refused row is marked -1 and the others 1, so the failure stays with that one row.
  EXPECT_EQ(pg_.psql("src", "SELECT id, is_synced FROM m ORDER BY id"), "1|1\n2|-1\n3|1");
  EXPECT_EQ(pg_.psql("dst", "SELECT id FROM m ORDER BY id"), "1\n3");
  std::string text = log();
  EXPECT_NE(text.find("❌ INSERT query failed: ERROR: new row for relation \"m\" violates check "
                      "constraint \"m_v_check\" (SQLSTATE 23514)"),
            std::string::npos)
      << text;
  // The logged values include the trailing true of is_remote_data, which is added to each insert.
  EXPECT_NE(text.find("❌ Failed INSERT values were: [2 500 true]"), std::string::npos);
  // The error mark uses the same key-and-xmin guard as the success mark.
  EXPECT_NE(text.find("📝 Executing error mark UPDATE query: UPDATE m SET is_synced=-1 WHERE id=$1 "
                      "AND xmin=$2 (key: 2)"),
            std::string::npos);
  EXPECT_NE(text.find("❌ Insert failed for m key=2: ERROR: new row"), std::string::npos);
  // Marked rows are never selected again.
  ASSERT_TRUE(waitLog("✅ Table m: synced=0, failed=0"));
}

TEST_F(RowferryRows, DestinationStoppedMidBatchLeavesRowsPendingForTheNextCycle) {
  PgServer far({.listen = "127.0.0.2", .port = 5432, .socketDir = "/mnt/far-socket"});
  far.createDatabase("dst");
  pg_.psql("src",
           "CREATE TABLE w (id int PRIMARY KEY, is_synced int, is_remote_data boolean);"
           "INSERT INTO w (id) SELECT generate_series(1, 300)");
  // Each insert takes a while, so the server can be stopped in the middle of the batch.
  far.psql("dst",
           "CREATE TABLE w (id int PRIMARY KEY, is_remote_data boolean);"
           "CREATE FUNCTION slow() RETURNS trigger LANGUAGE plpgsql AS "
           "$$ BEGIN PERFORM pg_sleep(0.01); RETURN NEW; END $$;"
           "CREATE TRIGGER slow BEFORE INSERT ON w FOR EACH ROW EXECUTE FUNCTION slow()");
  // batch_size 1000 is larger than the 300 rows, so all of them fall in one batch.
  auto p = start("stopped", settings("      - {name: w, dest_table: w, key_field: id, "
                                     "field_map: {id: id}}\n",
                                     {"{" + dbFields("plain", "", 5432, "127.0.0.2") + "}"},
                                     "{interval_seconds: 1, batch_size: 1000}"));
  // Waiting for the 30th insert line, with each insert slowed by 10 ms, makes sure the stop lands
  // inside the batch.
  ASSERT_TRUE(waitLog("📝 Executing INSERT query: INSERT INTO w", 30)) << log();
  far.stop("fast");
  // The batch still ends with its summary line after the destination is gone.
  ASSERT_TRUE(waitLog("✅ Table w: synced=")) << log();
  std::string first = log();
  EXPECT_NE(first.find("🚫 Connection issue for w: "), std::string::npos);
  // A connection problem is not the row's fault, so no row may be marked -1.
  EXPECT_EQ(first.find("=-1 WHERE"), std::string::npos) << "a connection problem marked a row";
  std::string pending = pg_.psql("src", "SELECT count(*) FROM w WHERE is_synced IS NULL");
  // Rows not reached before the stop keep a NULL status, so they stay pending.
  EXPECT_GT(std::stoi(pending), 0);
  // Every remaining row was tried, none counted.
  EXPECT_NE(first.find("failed=0"), std::string::npos);

  far.start();
  // After the restart, waits up to 60 seconds for all 300 rows to reach status 1.
  ASSERT_TRUE(waitUntil(
      [&] { return pg_.psql("src", "SELECT count(*) FROM w WHERE is_synced = 1") == "300"; }, 60s))
      << log();
  // Exactly 300 rows at the destination, and all of them marked.
  EXPECT_EQ(far.psql("dst", "SELECT count(*) FROM w"), "300");
  EXPECT_NE(log().find("connection lost, attempting to reconnect..."), std::string::npos);
}

TEST_F(RowferryRows, DestinationsWithOwnStatusColumnsGetEveryRowSharedColumnSplitsThem) {
  pg_.createDatabase("dst2");
  pg_.psql(
      "src",
      "CREATE TABLE own (id int PRIMARY KEY, a_synced int, b_synced int, is_remote_data boolean);"
      "INSERT INTO own (id) SELECT generate_series(1, 10);"
      "CREATE TABLE shared (id int PRIMARY KEY, is_synced int, is_remote_data boolean);"
      "INSERT INTO shared (id) SELECT generate_series(1, 10)");
  for (const char* db : {"dst", "dst2"})
    pg_.psql(db,
             "CREATE TABLE own (id int PRIMARY KEY, is_remote_data boolean);"
             "CREATE TABLE shared (id int PRIMARY KEY, is_remote_data boolean)");
  // Each destination keeps its own status column, so every row must reach both. With batch_size 3,
  // the 10 rows take ceil(10/3) = 4 batches.
  auto own = start(
      "own", settings("      - {name: own, dest_table: own, key_field: id, field_map: {id: id}}\n",
                      {plainDest(", sync_status_field: a_synced"),
                       plainDest(", dbname: dst2, sync_status_field: b_synced")},
                      "{interval_seconds: 1, batch_size: 3}"));
  ASSERT_TRUE(waitUntil(
      [&] {
        return pg_.psql("src", "SELECT count(*) FROM own WHERE a_synced = 1 AND b_synced = 1") ==
               "10";
      },
      60s))
      << log();
  EXPECT_EQ(pg_.psql("dst", "SELECT count(*) FROM own"), "10");
  EXPECT_EQ(pg_.psql("dst2", "SELECT count(*) FROM own"), "10");
  // The first daemon is killed so that it cannot go on copying next to the second one.
  own.signal(SIGKILL);

  // Both destinations share is_synced. A row marked after one destination's copy is no longer
  // pending for the other.
  auto shared = start(
      "shared",
      settings("      - {name: shared, dest_table: shared, key_field: id, field_map: {id: id}}\n",
               {plainDest(), plainDest(", dbname: dst2")}, "{interval_seconds: 1, batch_size: 3}"));
  ASSERT_TRUE(waitUntil(
      [&] { return pg_.psql("src", "SELECT count(*) FROM shared WHERE is_synced = 1") == "10"; },
      60s))
      << log();
  int first = std::stoi(pg_.psql("dst", "SELECT count(*) FROM shared"));
  int second = std::stoi(pg_.psql("dst2", "SELECT count(*) FROM shared"));
  // Every row lands in exactly one destination, and both get some, so the 10 rows are split
  // between them.
  EXPECT_EQ(first + second, 10);
  EXPECT_GT(first, 0);
  EXPECT_GT(second, 0);
}

// The batch's first insert is prepared before it runs; when the destination refuses to
// prepare it, the row's lines still come before the error, in their order.
TEST_F(RowferryRows, InsertThatCannotBePreparedIsLoggedBeforeItsError) {
  pg_.psql("src",
           "CREATE TABLE q (id int PRIMARY KEY, v int, is_synced int, is_remote_data boolean);"
           "INSERT INTO q (id, v) VALUES (4, 40)");
  // The destination table has no column v, so the insert naming v cannot even be prepared.
  pg_.psql("dst", "CREATE TABLE q (id int PRIMARY KEY, is_remote_data boolean)");
  auto p = start("unprepared", settings("      - {name: q, dest_table: q, key_field: id, "
                                        "field_map: {id: id, v: v}}\n",
                                        {plainDest()}));
  ASSERT_TRUE(waitLog("✅ Table q: synced=0, failed=1")) << log();
  // A refused prepare marks the row -1, like any other refused insert.
  EXPECT_EQ(pg_.psql("src", "SELECT is_synced FROM q"), "-1");
  auto lines = messages(log());
  auto failed = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("❌ INSERT query failed: ERROR: column \"v\" of relation \"q\"");
  });
  ASSERT_NE(failed, lines.end()) << log();
  // At least three lines must come before the error line, so the three checks below stay inside
  // the vector.
  ASSERT_GE(failed - lines.begin(), 3);
  // These are the row's two debug lines and its insert line, directly before the error.
  EXPECT_EQ(*(failed - 3),
            "🔍 DEBUG: Before file transfer check - keyVal=4, hasFilesToTransfer=false, "
            "fileTransferSuccess=true, sourceFileNotAvailable=false, len(FileColumns)=0");
  EXPECT_EQ(*(failed - 2),
            "🔍 DEBUG: Passed file transfer check, proceeding to INSERT for keyVal=4");
  EXPECT_EQ(*(failed - 1),
            "📝 Executing INSERT query: INSERT INTO q (id, v, is_remote_data) VALUES ($1, $2, $3) "
            "(values: [4 40 true])");
}

TEST_F(RowferryRows, WhereConditionWithOrOnlyNarrowsAndEmptyFieldMapInsertsTheMarker) {
  pg_.psql(
      "src",
      "CREATE TABLE r (id int PRIMARY KEY, region text, is_synced int, is_remote_data boolean);"
      "INSERT INTO r VALUES (1, 'n', NULL, NULL), (2, 's', 0, false), (3, 'w', NULL, NULL),"
      " (4, 'n', 1, NULL), (5, 's', NULL, true), (6, 'n', -1, NULL);"
      "CREATE TABLE bare (id int PRIMARY KEY, is_synced int, is_remote_data boolean);"
      "INSERT INTO bare (id) VALUES (1), (2)");
  pg_.psql("dst",
           "CREATE TABLE r (id int, region text, is_remote_data boolean);"
           "CREATE TABLE bare (n serial, is_remote_data boolean)");
  // Only pending rows whose region is n or s qualify. Rows 4 (status 1), 6 (status -1) and 5
  // (marker true) have region n or s too, yet are not copied, so the OR narrows the pending filter
  // and does not widen it. Row 3 (region w) is held back by the condition itself.
  auto p = start(
      "where",
      settings(
          "      - {name: r, dest_table: r, key_field: id, field_map: {id: id, region: region},"
          " where_condition: \"region = 'n' OR region = 's'\"}\n"
          "      - {name: bare, dest_table: bare, key_field: id}\n",
          {plainDest()}));
  ASSERT_TRUE(waitLog("✅ Table bare: synced=2, failed=0")) << log();
  EXPECT_EQ(pg_.psql("dst", "SELECT id, region FROM r ORDER BY id"), "1|n\n2|s");
  // coalesce shows NULL as 99: rows 3 and 5 are untouched, and rows 4 and 6 keep their earlier
  // statuses.
  EXPECT_EQ(pg_.psql("src", "SELECT id, coalesce(is_synced, 99) FROM r ORDER BY id"),
            "1|1\n2|1\n3|99\n4|1\n5|99\n6|-1");
  // bare has no field_map, so each insert carries only the marker. The destination's serial column
  // numbers the rows 1 and 2.
  EXPECT_EQ(pg_.psql("dst", "SELECT n, is_remote_data FROM bare ORDER BY n"), "1|t\n2|t");
  std::string text = log();
  EXPECT_NE(text.find("🔍 Adding custom WHERE condition for table r: region = 'n' OR region = 's'"),
            std::string::npos);
  EXPECT_NE(text.find("📝 Executing INSERT query: INSERT INTO bare (is_remote_data) VALUES ($1) "
                      "(values: [true])"),
            std::string::npos);
}

TEST_F(RowferryRows, MissingTablesAreReportedWithTableAndSchemaListings) {
  pg_.psql("src",
           "CREATE SCHEMA field; CREATE TABLE field.present (id int, is_synced int, "
           "is_remote_data boolean); CREATE SCHEMA empty;");
  pg_.psql("dst", "CREATE TABLE present (id int, is_remote_data boolean)");
  // Four entries, each failing in its own way: a source table that is missing, a destination table
  // that is missing, a schema with no tables, and an empty key_field.
  auto p = start("missing",
                 settings("      - {name: field.absent, dest_table: present, key_field: id}\n"
                          "      - {name: field.present, dest_table: nowhere, key_field: id}\n"
                          "      - {name: empty.none, dest_table: present, key_field: id}\n"
                          "      - {name: field.present, dest_table: present, key_field: ''}\n",
                          {plainDest()}));
  ASSERT_TRUE(waitLog("⏸ Sleeping 1 seconds…", 2)) << log();
  // Only the log from the first sync line on is checked, with date prefixes stripped.
  auto lines = messages(logFrom("🔄 Syncing CONFIGURATION[c] to DESTINATION[0]"));
  // at gives the index of the first line equal to first, or lines.size() when there is none.
  auto at = [&](const std::string& first) {
    return std::find(lines.begin(), lines.end(), first) - lines.begin();
  };
  std::vector<std::string> sourceMissing = {
      "🔍 Checking if table exists in SOURCE database: schema='field', table='absent'",
      "🔍 Using query: SELECT COUNT(*) FROM information_schema.tables ",
      "              WHERE table_schema = $1 AND table_name = $2",
      "❌ Table field.absent does not exist in SOURCE database",
      "📋 Available tables in schema 'field':",
      "   - present",
      "❌ Skipping sync for field.absent: source table does not exist",
      "🔍 Listing available schemas in SOURCE database:",
      "   - empty",
      "   - field",
      "   - public",
  };
  auto i = at(sourceMissing[0]);
  // This requires i + size <= lines.size(), so the slice stays in range. A line that is never
  // found gives i = lines.size() and fails here.
  ASSERT_LT(i + sourceMissing.size(), lines.size() + 1) << log();
  // The listing must be consecutive lines in exactly this order; schemas come sorted, and the
  // empty schema is listed too.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + i, lines.begin() + i + sourceMissing.size()),
            sourceMissing);
  std::vector<std::string> destMissing = {
      "❌ Table nowhere does not exist in DESTINATION database",
      "📋 Available tables in schema 'public':",
      "   - present",
      "❌ Skipping sync for nowhere: destination table does not exist",
      "🔍 Listing available schemas in DESTINATION database:",
      "   - public",
  };
  i = at(destMissing[0]);
  ASSERT_LT(i + destMissing.size(), lines.size() + 1) << log();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + i, lines.begin() + i + destMissing.size()),
            destMissing);
  std::string text = log();
  EXPECT_NE(text.find("📋 Available tables in schema 'empty':\n"), std::string::npos);
  EXPECT_NE(text.find("   (no tables found in schema 'empty')"), std::string::npos);
  // An empty key_field makes the daemon skip that entry, whose table does exist.
  EXPECT_NE(text.find("⚠️ Skipping field.present: missing key_field"), std::string::npos);
}

// A writer that inserts a row and then changes it (fills in a column, or deletes it) while
// rowferry copies it: the writer's second statement holds the row from before rowferry's
// select until rowferry's status update waits on it, then commits. The update must find the
// row as it was read, or mark nothing: a changed row goes again with its new values (its copy
// as read taken back, so that the destination ends with one row, key or no key); a deleted
// row keeps its copy.
TEST_F(RowferryRows, RowChangedWhileCopiedIsNotMarkedAndGoesAgain) {
  // table names the table in both databases, and destKey is the key clause of the destination
  // column id. change is the writer's statement and line the expected warning. destRows and status
  // are the final destination rows and the concatenated source statuses.
  struct Case {
    const char* table;
    const char* destKey;
    const char* change;
    const char* line;
    const char* destRows;
    const char* status;
  };
  // In bare, the destination has no key, so taking the copy back must still leave one row. In
  // gone, the row is deleted: string_agg over no rows is NULL and coalesce turns it into "", and
  // the copy stays as "1|" (v NULL).
  const Case cases[] = {
      {"keyed", "PRIMARY KEY", "UPDATE keyed SET v = 'filled' WHERE id = 1",
       "⚠️ Row of keyed with key=1 is not marked: it changed after it was read; its copy as "
       "read "
       "is taken back from keyed and it goes again next cycle; not counted",
       "1|filled", "1"},
      {"bare", "", "UPDATE bare SET v = 'filled' WHERE id = 1",
       "⚠️ Row of bare with key=1 is not marked: it changed after it was read; its copy as "
       "read "
       "is taken back from bare and it goes again next cycle; not counted",
       "1|filled", "1"},
      {"gone", "", "DELETE FROM gone WHERE id = 1",
       "⚠️ Row of gone with key=1 is not marked: it was deleted or re-keyed after it was read "
       "(its copy stays in gone); not counted",
       "1|", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    const std::string t = c.table;
    // The partial index is there already: creating it would wait for the writer.
    pg_.psql("src", "CREATE TABLE " + t +
                        " (id int PRIMARY KEY, v text, is_synced int, is_remote_data boolean);"
                        "CREATE INDEX idx_" +
                        t + "_is_synced_key ON " + t + " (id) WHERE " +
                        "(is_synced IS NULL OR is_synced = 0) AND (is_remote_data IS NULL OR "
                        "is_remote_data = false);"
                        "INSERT INTO " +
                        t + " (id) VALUES (1)");
    // The destination gets a primary key only where destKey asks for one.
    pg_.psql("dst", "CREATE TABLE " + t + " (id int " + c.destKey + ", v text, is_remote_data " +
                        "boolean)");
    // The writer changes the row inside an open transaction. It then polls pg_locks until some
    // session waits, ungranted, on a transaction ID, which is rowferry's status update blocked on
    // the changed row, and then commits. By then the row has a new xmin, so the xmin-guarded
    // update matches nothing. ON_ERROR_STOP makes a failed statement exit with a nonzero status.
    Process writer({"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", "/var/run/postgresql", "-U",
                    "postgres", "-d", "src", "-c", "BEGIN", "-c", c.change, "-c",
                    "DO $$ BEGIN WHILE NOT EXISTS (SELECT 1 FROM pg_locks WHERE locktype = "
                    "'transactionid' AND NOT granted) LOOP PERFORM pg_sleep(0.02); END LOOP; "
                    "END $$",
                    "-c", "COMMIT"},
                   {.env = {"PGAPPNAME=writer"}});
    // rowferry is started only once the writer sits in its DO loop, so the row is already held
    // before rowferry's select.
    ASSERT_TRUE(waitUntil(
        [&] {
          return pg_.psql("src",
                          "SELECT count(*) FROM pg_stat_activity WHERE application_name = "
                          "'writer' AND query LIKE 'DO%'") == "1";
        },
        10s));
    // Each case gets its own settings file name, and so its own log file.
    auto p = start(t, settings("      - {name: " + t + ", dest_table: " + t +
                                   ", key_field: id, field_map: {id: id, v: v}}\n",
                               {plainDest()}));
    // Status 0 means the writer saw a waiter and committed.
    ASSERT_EQ(writer.wait(20s), 0) << log();
    ASSERT_TRUE(waitLog(c.line)) << log();
    ASSERT_TRUE(waitLog("✅ Table " + t + ": synced=", 2)) << log();
    // The batch that met the change counts nothing; the next copies the row as it is now.
    EXPECT_NE(log().find("✅ Table " + t + ": synced=0, failed=0"), std::string::npos) << log();
    // keyed and bare end with status 1 after the second copy; gone has no row left, so its status
    // string is "".
    ASSERT_TRUE(waitUntil(
        [&] {
          return pg_.psql("src", "SELECT coalesce(string_agg(is_synced::text, ''), '') FROM " +
                                     t) == c.status;
        },
        10s))
        << log();
    // keyed and bare end with the single row 1|filled. gone keeps the copy of the row as it was
    // read, with v NULL.
    EXPECT_EQ(pg_.psql("dst", "SELECT id, v FROM " + t), c.destRows) << log();
  }
}

// A batch of wide rows is read a few rows at a time: 60 rows of 1 MiB in one batch must not
// take 60 MiB.
TEST_F(RowferryRows, WideRowsAreReadInBoundedChunks) {
  // Each body repeats a 32-character md5 hex string 32768 times, which is 1,048,576 characters, or
  // 1 MiB.
  pg_.psql("src",
           "CREATE TABLE wide (id int PRIMARY KEY, body text, is_synced int, is_remote_data "
           "boolean);"
           "INSERT INTO wide (id, body) SELECT g, repeat(md5(g::text), 32768) "
           "FROM generate_series(1, 60) g");
  pg_.psql("dst", "CREATE TABLE wide (id int, body text, is_remote_data boolean)");
  // batch_size 60 puts all rows in one batch, and the 60-second interval keeps a second cycle from
  // starting during the check.
  auto p = start("wide", settings("      - {name: wide, dest_table: wide, key_field: id, "
                                  "field_map: {id: id, body: body}}\n",
                                  {plainDest()}, "{interval_seconds: 60, batch_size: 60}"));
  ASSERT_TRUE(waitLog("✅ Table wide: synced=60, failed=0", 1, 60s)) << log();
  // VmHWM in /proc/<pid>/status is the peak resident size of the process, in kB.
  std::string status = readFile("/proc/" + std::to_string(p.pid()) + "/status");
  auto at = status.find("VmHWM:");
  ASSERT_NE(at, std::string::npos);
  // stol skips the spaces after "VmHWM:" and stops at " kB".
  const long peakKb = std::stol(status.substr(at + 6));
  std::printf("rowferry peak resident size for 60 rows of 1 MiB: %ld KiB\n", peakKb);
  // The peak must stay under 40 MiB, below the 60 MiB the whole batch would take if read at once.
  EXPECT_LT(peakKb, 40 * 1024);
  // 60 rows × 1,048,576 characters = 62,914,560, so every body arrived whole.
  EXPECT_EQ(pg_.psql("dst", "SELECT count(*), sum(length(body)) FROM wide"), "60|62914560");
}

TEST_F(RowferryRows, RowWithNullKeyStaysPendingAndIsNotCopied) {
  // UNIQUE allows a NULL code, so the second row has no usable key.
  pg_.psql("src",
           "CREATE TABLE k (code text UNIQUE, v int, is_synced int, is_remote_data boolean);"
           "INSERT INTO k VALUES ('a', 1, NULL, NULL), (NULL, 2, NULL, NULL)");
  pg_.psql("dst", "CREATE TABLE k (code text, v int, is_remote_data boolean)");
  auto p = start("nullkey", settings("      - {name: k, dest_table: k, key_field: code, "
                                     "field_map: {code: code, v: v}}\n",
                                     {plainDest()}));
  // After the first cycle (synced=1, failed=1), each later cycle counts the NULL-key row as failed
  // again. Waiting for two such lines shows it is picked up again every cycle.
  ASSERT_TRUE(waitLog("✅ Table k: synced=0, failed=1", 2)) << log();
  EXPECT_NE(log().find("✅ Table k: synced=1, failed=1"), std::string::npos);
  EXPECT_NE(
      log().find("⚠️ Skipping a row of k whose code is NULL: its status cannot be recorded"),
      std::string::npos);
  EXPECT_EQ(pg_.psql("dst", "SELECT coalesce(code, 'NULL'), v FROM k ORDER BY v"), "a|1");
  // Its status stays NULL, since nothing can be written to a row that has no key.
  EXPECT_EQ(pg_.psql("src", "SELECT count(*) FROM k WHERE is_synced IS NULL"), "1");
}

TEST_F(RowferryRows, PartialIndexesAreCreatedOnceAndServeTheSelect) {
  // Of the 201,000 rows, 200,000 have status 1 and 1,000 are pending. ANALYZE gives the planner
  // these counts. nocol has no status column, so its index cannot be created.
  pg_.psql("src",
           "CREATE TABLE big (id int PRIMARY KEY, v int, is_synced int, sent_b int, "
           "is_remote_data boolean);"
           "INSERT INTO big SELECT g, g, CASE WHEN g <= 200000 THEN 1 END, 1, NULL "
           "FROM generate_series(1, 201000) g; ANALYZE big;"
           "CREATE TABLE nocol (id int PRIMARY KEY)");
  pg_.psql("dst", "CREATE TABLE big (id int, v int, is_remote_data boolean)");
  const std::string tables =
      "      - {name: big, dest_table: big, key_field: id, field_map: {id: id, v: v}}\n"
      "      - {name: nocol, dest_table: big, key_field: id}\n";
  // Destinations 0 and 2 share is_synced and destination 1 uses sent_b. On the first start, the
  // is_synced index is created for destination 0 and found for destination 2.
  const std::vector<std::string> dests = {plainDest(), plainDest(", sync_status_field: sent_b"),
                                          plainDest()};
  {
    // batch_size 1 keeps the first cycle short, but the index checks come before it.
    auto p = start("index", settings(tables, dests, "{interval_seconds: 1, batch_size: 1}"));
    ASSERT_TRUE(waitLog("✅ All index checks completed")) << log();
  }
  std::string first = log();
  for (const char* line : {
           "🔍 Checking and creating performance indexes for source database: c",
           "📊 Checking indexes for table: big",
           "🔨 Creating partial index for destination[0]: idx_big_is_synced_key (sorted by id)",
           "✅ Created partial index: idx_big_is_synced_key",
           "✅ Created partial index: idx_big_sent_b_key",
           "✅ Partial index already exists: idx_big_is_synced_key",
           "⚠️ Failed to create partial index idx_nocol_is_synced_key: ERROR: column "
           "\"is_synced\" "
           "does not exist (SQLSTATE 42703) (may already exist or require manual creation)",
           "✅ Index check completed for source database: c",
           "✅ Index check completed for CONFIGURATION[c]",
       })
    EXPECT_NE(first.find(line), std::string::npos) << line << "\n" << first;
  // This is the index definition as the server stores it: a key on id with the pending filter as
  // its predicate.
  EXPECT_EQ(
      pg_.psql("src", "SELECT indexdef FROM pg_indexes WHERE indexname = 'idx_big_is_synced_key'"),
      "CREATE INDEX idx_big_is_synced_key ON public.big USING btree (id) WHERE (((is_synced "
      "IS NULL) OR (is_synced = 0)) AND ((is_remote_data IS NULL) OR (is_remote_data = false)))");

  // A second start finds them and creates nothing.
  mustSh("rm -f " + logFile_.string());
  {
    auto p = start("index", settings(tables, dests, "{interval_seconds: 1, batch_size: 1}"));
    ASSERT_TRUE(waitLog("✅ All index checks completed")) << log();
  }
  std::string second = log();
  // On the second start, the is_synced index is found once for each of destinations 0 and 2, and
  // the sent_b index once.
  EXPECT_EQ(countOf(second, "✅ Partial index already exists: idx_big_is_synced_key"), 2u);
  EXPECT_EQ(countOf(second, "✅ Partial index already exists: idx_big_sent_b_key"), 1u);
  EXPECT_EQ(second.find("✅ Created partial index: idx_big"), std::string::npos);

  // The batch's select reads the 1,000 pending rows through the partial index.
  std::string plan = pg_.psql(
      "src",
      "EXPLAIN SELECT id AS __key_field, id AS id, v AS v FROM big WHERE (is_synced IS "
      "NULL OR is_synced = 0) AND (is_remote_data IS NULL OR is_remote_data = false) ORDER BY "
      "id LIMIT 1000");
  // With 1,000 pending rows out of 201,000, the select in the batch's shape is planned as a scan
  // of the partial index.
  EXPECT_NE(plan.find("Index Scan using idx_big_is_synced_key on big"), std::string::npos) << plan;
}

// Copies between a LATIN1 and a UTF8 database, both ways: "down" goes from UTF8 to LATIN1,
// "up" from LATIN1 to UTF8.
class RowferryEncodings : public RowferryTest {
 protected:
  PgServer pg_;
};

TEST_F(RowferryEncodings, BothServersConvertAndWhatTheDestinationCannotHoldIsRefused) {
  // A database whose encoding differs from template1's has to be made from template0. The C locale
  // accepts either encoding.
  for (const char* db : {"u8 ENCODING 'UTF8'", "l1 ENCODING 'LATIN1'"})
    pg_.psql("postgres", std::string("CREATE DATABASE ") + db +
                             " LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0");
  for (const char* db : {"u8", "l1"})
    pg_.psql(
        db,
        "CREATE TABLE down (id int PRIMARY KEY, s text, is_synced int, is_remote_data boolean);"
        "CREATE TABLE up (id int PRIMARY KEY, s text, is_synced int, is_remote_data boolean)");
  // Unicode escapes, so that psql's own client encoding plays no part.
  pg_.psql("u8", "INSERT INTO down (id, s) VALUES (1, U&'caf\\00E9'), (2, U&'\\20ACuro')");
  pg_.psql("l1", "INSERT INTO up (id, s) VALUES (1, U&'caf\\00E9')");
  std::string yaml = "configurations:\n";
  // Two configurations copy in opposite directions, and both use the single destination entry.
  for (auto [name, src, dst] : {std::tuple{"down", "u8", "l1"}, std::tuple{"up", "l1", "u8"}})
    yaml += std::string("  - {name: ") + name + ", dbname: " + src + ", dest_dbname: " + dst +
            ", " + dbFields("plain", "") + ", tables: [{name: " + name + ", dest_table: " + name +
            ", key_field: id, field_map: {id: id, s: s}}]}\n";
  yaml += "destinations:\n  - {" + dbFields("plain", "") +
          "}\n"
          "daemon: {interval_seconds: 1, batch_size: 100}\n";
  auto p = start("encodings", yaml);
  // The summary for up is logged after down's, so both tables have had a batch by then.
  ASSERT_TRUE(waitLog("✅ Table up: synced=")) << log();
  const std::string utf8Hex = "SELECT id, encode(convert_to(s, 'UTF8'), 'hex') FROM ";
  EXPECT_EQ(pg_.psql("l1", utf8Hex + "down WHERE is_remote_data ORDER BY id"), "1|636166c3a9");
  // Row 2 of down holds a character LATIN1 cannot store. Its insert is refused, as the error below
  // shows, and it is marked -1.
  EXPECT_EQ(pg_.psql("u8", "SELECT id, is_synced FROM down ORDER BY id"), "1|1\n2|-1");
  // Row 1 arrives with the same UTF8 bytes in both directions, converted by the servers.
  EXPECT_EQ(pg_.psql("u8", utf8Hex + "up WHERE is_remote_data"), "1|636166c3a9");
  EXPECT_EQ(pg_.psql("l1", "SELECT is_synced FROM up"), "1");
  EXPECT_NE(
      log().find("❌ INSERT query failed: ERROR: character with byte sequence 0xe2 0x82 0xac "
                 "in encoding \"UTF8\" has no equivalent in encoding \"LATIN1\" (SQLSTATE 22P05)"),
      std::string::npos)
      << log();
}

TEST_F(RowferryRows, ServerNoticesGoToTheLogOncePerTextAndBatch) {
  pg_.psql("src",
           "CREATE TABLE n (id int PRIMARY KEY, is_synced int, is_remote_data boolean);"
           "INSERT INTO n (id) VALUES (1), (2), (3)");
  pg_.psql("dst",
           "CREATE TABLE n (id int PRIMARY KEY, is_remote_data boolean);"
           "CREATE FUNCTION audit() RETURNS trigger LANGUAGE plpgsql AS "
           "$$ BEGIN RAISE NOTICE 'audit: row arrived'; RETURN NEW; END $$;"
           "CREATE TRIGGER audit BEFORE INSERT ON n FOR EACH ROW EXECUTE FUNCTION audit()");
  // The trigger raises the same notice for each inserted row.
  auto p = start("notices", settings("      - {name: n, dest_table: n, key_field: id, "
                                     "field_map: {id: id}}\n",
                                     {plainDest()}));
  ASSERT_TRUE(waitLog("✅ Table n: synced=3, failed=0")) << log();
  // Three rows give three identical notices, yet the batch logs the text only once.
  EXPECT_EQ(countOf(log(), "ℹ️ Server notice: NOTICE: audit: row arrived\n"), 1u) << log();
  pg_.psql("src", "INSERT INTO n (id) VALUES (4), (5)");
  // A new batch with two rows logs the text once more, for two in all.
  ASSERT_TRUE(waitLog("✅ Table n: synced=2, failed=0")) << log();
  EXPECT_EQ(countOf(log(), "ℹ️ Server notice: NOTICE: audit: row arrived\n"), 2u);
  // Nothing reaches standard error once the log file has taken over.
  std::string err = readFile(scratch() / "stderr");
  // Standard error is checked after the log file has taken over.
  EXPECT_EQ(err.find("NOTICE"), std::string::npos) << err;
}

TEST_F(RowferryRows, ARowsLinesAreInTheLogWhileItsInsertStillRuns) {
  pg_.psql("src",
           "CREATE TABLE s (id int PRIMARY KEY, is_synced int, is_remote_data boolean);"
           "INSERT INTO s (id) VALUES (7)");
  // Each insert raises a notice with the row's key and then sleeps 6 seconds inside the server.
  pg_.psql("dst",
           "CREATE TABLE s (id int PRIMARY KEY, is_remote_data boolean);"
           "CREATE FUNCTION slow() RETURNS trigger LANGUAGE plpgsql AS "
           "$$ BEGIN RAISE NOTICE 'slow: %', NEW.id; PERFORM pg_sleep(6); RETURN NEW; END $$;"
           "CREATE TRIGGER slow BEFORE INSERT ON s FOR EACH ROW EXECUTE FUNCTION slow()");
  auto p = start("slow", settings("      - {name: s, dest_table: s, key_field: id, "
                                  "field_map: {id: id}}\n",
                                  {plainDest()}));
  // The server is still inside the insert: the row's lines and the notice are written by now.
  ASSERT_TRUE(waitLog("ℹ️ Server notice: NOTICE: slow: 7", 1, 4s)) << log();
  // Its status is still NULL, so the insert has not returned yet.
  EXPECT_EQ(pg_.psql("src", "SELECT is_synced IS NULL FROM s"), "t");
  auto lines = messages(log());
  auto insert = std::find(lines.begin(), lines.end(),
                          "📝 Executing INSERT query: INSERT INTO s (id, is_remote_data) VALUES "
                          "($1, $2) (values: [7 true])");
  ASSERT_NE(insert, lines.end()) << log();
  // The lines around the insert line are already in order: the debug line before it and the
  // server's notice after it.
  EXPECT_EQ(*(insert - 1),
            "🔍 DEBUG: Passed file transfer check, proceeding to INSERT for keyVal=7");
  EXPECT_EQ(*(insert + 1), "ℹ️ Server notice: NOTICE: slow: 7");
  // The 15-second wait covers the 6-second sleep.
  ASSERT_TRUE(waitLog("✅ Table s: synced=1, failed=0", 1, 15s)) << log();
}

// The shipped sample settings and tables work together once the password is filled in: a row
// without a file is copied, one whose file cannot be sent (no SSH key here) is marked -99,
// and the where_condition holds back a row of quality 0.
TEST(RowferrySample, SampleSettingsRunOnTheSampleTables) {
  PgServer pg;
  pg.createDatabase("fieldbook");
  pg.createDatabase("fieldbook_copy");
  // The sample SQL file is run as postgres with ON_ERROR_STOP, so any failing statement fails the
  // test.
  mustSh(std::string(
             "psql -X -q -v ON_ERROR_STOP=1 -h /var/run/postgresql -U postgres -d postgres -f ") +
         ROWFERRY_SAMPLES + "/example-tables.sql");
  // Row 2's attachment names this file, which exists, yet sending it still fails without an SSH
  // key.
  writeFile(scratch() / "report.pdf", "pdf");
  pg.psql("fieldbook",
          "INSERT INTO readings (id, station, value, quality, attachment) VALUES "
          "(1, 'north', 1.5, 1, NULL), (2, 'south', 2.5, 1, '" +
              (scratch() / "report.pdf").string() + "'), (3, 'east', 0, 0, NULL)");
  std::string yaml = readFile(fs::path(ROWFERRY_SAMPLES) / "rowferry.yaml");
  // Every "change me" (9 characters) in the sample is replaced by the password.
  for (std::size_t at; (at = yaml.find("change me")) != std::string::npos;)
    yaml.replace(at, 9, kFerryPassword);
  writeFile(scratch() / "sample.yaml", yaml);
  Process p({ROWFERRY_BIN, "-config", (scratch() / "sample.yaml").string()});
  // The log path follows the settings file's name, sample.
  const fs::path log = "/var/log/tesselware/softswitch/rowferry/sample/data-transfer.log";
  ASSERT_TRUE(waitForText(log, "✅ Table public.readings: synced=1, failed=1", 30s))
      << readFile(log);
  // Row 1 is copied (1), row 2 fails on its file (-99), and row 3 is held back by the
  // where_condition, so it stays NULL.
  EXPECT_EQ(pg.psql("fieldbook",
                    "SELECT string_agg(id || ':' || coalesce(is_synced::text, '-'), ' ' "
                    "ORDER BY id) FROM readings"),
            "1:1 2:-99 3:-");
  EXPECT_EQ(pg.psql("fieldbook_copy", "SELECT id, station, is_remote_data FROM readings"),
            "1|north|t");
}

// Rows with a final status become pending again only where the settings point: the status
// column of the chosen destination, in the chosen tables, all or nothing per source database.
TEST_F(RowferryRows, RequeueSetsChosenStatusBackToNullInOneTransaction) {
  // is_synced is destination a's status column and other is destination b's; rows 1 to 5 cover
  // -99, -1, 1 and NULL in each.
  pg_.psql("src",
           "CREATE TABLE t (id integer PRIMARY KEY, is_synced integer, other integer, "
           "is_remote_data boolean); "
           "INSERT INTO t VALUES (1, -99, -99), (2, -99, 1), (3, 1, -99), (4, -1, NULL), "
           "(5, NULL, NULL)");
  const std::string table = "      - {name: t, dest_table: t, key_field: id}\n";
  auto cfg = scratch() / "rq.yaml";
  // Destination a uses the default is_synced; destination b uses other.
  auto write = [&](const std::string& tables) {
    writeFile(cfg, settings(tables, {"{name: a, " + dbFields("plain", "") + "}",
                                     "{name: b, sync_status_field: other, " +
                                         dbFields("plain", "") + "}"}));
  };
  // The run's exit status, or -1 if it has not ended within 20 seconds.
  auto run = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {ROWFERRY_BIN, "-config", cfg.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p(argv, {.stdoutFile = scratch() / "out", .stderrFile = scratch() / "err"});
    return p.wait(20s).value_or(-1);
  };
  // The table shown as id:is_synced:other for each row, with - for NULL.
  auto state = [&] {
    return pg_.psql("src",
                    "SELECT string_agg(id || ':' || coalesce(is_synced::text, '-') || ':' || "
                    "coalesce(other::text, '-'), ' ' ORDER BY id) FROM t");
  };
  const std::string before = "1:-99:-99 2:-99:1 3:1:-99 4:-1:- 5:-:-";
  ASSERT_EQ(state(), before);

  // Errors change nothing: names not in the settings, a status that is not a number, and a
  // table of the settings that the database lacks (its update fails after t's has run).
  write(table + "      - {name: missing_t, dest_table: t, key_field: id}\n");
  struct Refusal {
    std::vector<std::string> args;
    std::string err;
  };
  // Table and destination names must match the settings exactly, as with "public.t" against "t".
  // Index 2 is out of range, with only 0 and 1. The last case updates t first and then fails on
  // missing_t, so t's change must be rolled back too.
  const Refusal refusals[] = {
      {{"-requeue", "-99", "-table", "public.t"}, "requeue: no table \"public.t\" in the settings"},
      {{"-requeue", "-99", "-destination", "c"}, "requeue: no destination \"c\" in the settings"},
      {{"-requeue", "-99", "-destination", "2"}, "requeue: no destination \"2\" in the settings"},
      {{"-requeue", "-99; DROP TABLE t"}, "is not an integer"},
      {{"-requeue", "-99"}, "missing_t"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.args.back());
    EXPECT_EQ(run(r.args), 1);
    EXPECT_NE(readFile(scratch() / "err").find(r.err), std::string::npos)
        << readFile(scratch() / "err");
    // The table is unchanged after every refusal.
    EXPECT_EQ(state(), before);
  }

  write(table);
  // Only is_synced, the column of destination a, is touched: rows 1 and 2 go from -99 to NULL, and
  // other keeps its -99s.
  EXPECT_EQ(run({"-requeue", "-99", "-destination", "a"}), 0);
  EXPECT_EQ(state(), "1:-:-99 2:-:1 3:1:-99 4:-1:- 5:-:-");
  EXPECT_NE(readFile(scratch() / "out")
                .find("CONFIGURATION[c] t: 2 rows with is_synced = -99 set back to NULL\n2 rows "
                      "requeued\n"),
            std::string::npos)
      << readFile(scratch() / "out");
  // By index, and for every destination at once.
  EXPECT_EQ(run({"-requeue", "-1", "-table", "t", "-destination", "0"}), 0);
  EXPECT_EQ(run({"-requeue", "-99"}), 0);
  EXPECT_EQ(state(), "1:-:- 2:-:1 3:1:- 4:-:- 5:-:-");
  EXPECT_NE(readFile(scratch() / "out").find("\n2 rows requeued\n"), std::string::npos);
}

// An ignored key is told once on standard error and once in the log, and the run goes on.
TEST_F(RowferryRows, UnknownKeysAreWarnedOnceOnStandardErrorAndInTheLog) {
  pg_.psql("src",
           "CREATE TABLE t (id integer PRIMARY KEY, is_synced integer, is_remote_data boolean)");
  pg_.psql("dst", "CREATE TABLE t (id integer PRIMARY KEY, is_remote_data boolean)");
  // where_conditon is misspelled, so the key is ignored and no condition applies.
  auto p = start("typo", settings("      - {name: t, dest_table: t, key_field: id, "
                                  "where_conditon: \"id > 1\"}\n",
                                  {plainDest()}));
  const std::string warning =
      "⚠️ Ignoring unknown key \"where_conditon\" in configurations[0].tables[0]: did you mean "
      "\"where_condition\"?\n";
  // Waiting for two cycles shows the warning is not repeated per cycle; synced=0 because the table
  // is empty.
  ASSERT_TRUE(waitLog("✅ Table t: synced=0, failed=0", 2)) << log();
  EXPECT_EQ(countOf(log(), warning), 1u) << log();
  // The same warning appears once on standard error too, since it is written before the log file
  // takes over.
  EXPECT_EQ(countOf(readFile(scratch() / "stderr"), warning), 1u);
}

}  // namespace
}  // namespace rowferry_e2e
