// What operators see of a running rowferry: systemd's readiness, status line and watchdog
// (through a NOTIFY_SOCKET the test reads), and the Prometheus metrics scraped over HTTP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <regex>
#include <thread>

#include "tests/e2e/rowferry/rowferry_fixture.h"
#include "tests/harness/notify_socket.h"
#include "tests/harness/promtool_check.h"
#include "tests/harness/sshd.h"

namespace rowferry_e2e {
namespace {

const std::string kMetricsUrl = "http://127.0.0.1:9464/metrics";

// GET with curl: (HTTP status, body).
std::pair<int, std::string> httpGet(const std::string& url) {
  auto body = scratch() / "body.txt";
  fs::remove(body);
  auto r = sh("curl -s -o " + body.string() + " -w '%{http_code}' " + url);
  return {std::atoi(r.output.c_str()), fs::exists(body) ? readFile(body) : ""};
}

class RowferryOps : public RowferryTest {
 protected:
  PgServer pg_{{.listen = "127.0.0.1,127.0.0.2"}};
};

// Two destinations: 127.0.0.1 with an SSH server, 127.0.0.2 without one (its SFTP stays down).
// Rows reach every status value; the scrape counts each exactly, the status line sums them,
// and the watchdog is pinged through pauses longer than it allows.
TEST_F(RowferryOps, MetricsCountEveryOutcomeAndSystemdSeesTheCycle) {
  for (const char* db : {"src", "dst", "dst2"}) pg_.createDatabase(db);
  pg_.psql("src",
           "CREATE TABLE docs (id int PRIMARY KEY, path text, note text, is_synced int, "
           "sent_b int, is_remote_data boolean)");
  for (const char* db : {"dst", "dst2"})
    pg_.psql(db,
             "CREATE TABLE docs (id int PRIMARY KEY, path text, note text "
             "CHECK (note <> 'bad'), is_remote_data boolean)");
  auto login = sftpLogin();
  SshServer sshd("127.0.0.1");
  writeFile(scratch() / "known_hosts", sshd.knownHostsLine());
  mustSh("mkdir -p /mnt/files && printf 'hello' > /mnt/files/a.txt");
  pg_.psql("src",
           "INSERT INTO docs (id, path, note) VALUES (1, NULL, 'ok'), "
           "(2, '/mnt/files/a.txt', 'ok'), (3, '/mnt/files/gone.txt', 'ok'), "
           "(4, NULL, 'bad')");
  const std::string dest =
      dbFields("plain", "") + ", sftp_user: filesync, sftp_key_file: " + login.privateKey.string();
  const std::string yaml =
      "configurations:\n  - {name: site, dbname: src, dest_dbname: dst, " + dbFields("plain", "") +
      ", tables: [{name: docs, dest_table: docs, key_field: id, "
      "field_map: {id: id, path: path, note: note}, file_columns: [path]}]}\n"
      "destinations:\n  - {" +
      dest +
      "}\n"
      "  - {" +
      dbFields("plain", "", 5432, "127.0.0.2") +
      ", dbname: dst2, sync_status_field: sent_b, sftp_user: filesync, sftp_key_file: " +
      login.privateKey.string() +
      "}\n"
      "daemon: {interval_seconds: 2, batch_size: 100, metrics_listen: \"127.0.0.1:9464\", "
      "known_hosts_file: " +
      (scratch() / "known_hosts").string() + "}\n";
  NotifySocket notify;
  ASSERT_TRUE(notify.ok());
  auto p = start("ops", yaml, {notify.env(), "WATCHDOG_USEC=1000000"});  // pings every 0.25 s

  // Rows are all marked in the first cycle; the second selects nothing.
  const std::string settled =
      "STATUS=cycle 2: 1 of 1 sources, 2 of 2 destinations, 1 of 2 SFTP hosts connected; "
      "5 rows copied, 3 failed";
  ASSERT_TRUE(waitUntil([&] { return notify.count(settled) > 0; }, 60s))
      << ::testing::PrintToString(notify.messages()) << log();
  const auto& m = notify.messages();
  EXPECT_EQ(m.at(0), "STATUS=checking the partial indexes of the source tables");
  const auto ready = std::ranges::find(m, "READY=1");
  ASSERT_NE(ready, m.end());
  const auto cycle1 =
      std::ranges::find_if(m, [](auto& s) { return s.starts_with("STATUS=cycle 1:"); });
  EXPECT_LT(ready, cycle1);
  // Two seconds of pause between the two status lines, at least one ping each 0.5 s.
  EXPECT_GE(std::count(cycle1, std::ranges::find(m, settled), std::string("WATCHDOG=1")), 4);

  auto [code, text] = httpGet(kMetricsUrl);
  ASSERT_EQ(code, 200) << log();
  const std::string d0 = "configuration=\"site\",destination=\"0\",table=\"docs\"";
  const std::string d1 = "configuration=\"site\",destination=\"1\",table=\"docs\"";
  for (const std::string& line : std::vector<std::string>{
           "rowferry_rows_marked_total{" + d0 + ",status=\"1\"} 2",
           "rowferry_rows_marked_total{" + d0 + ",status=\"2\"} 1",
           "rowferry_rows_marked_total{" + d0 + ",status=\"-1\"} 1",
           "rowferry_rows_marked_total{" + d0 + ",status=\"-99\"} 0",
           "rowferry_rows_marked_total{" + d1 + ",status=\"1\"} 1",
           "rowferry_rows_marked_total{" + d1 + ",status=\"2\"} 1",
           "rowferry_rows_marked_total{" + d1 + ",status=\"-1\"} 1",
           "rowferry_rows_marked_total{" + d1 + ",status=\"-99\"} 1",
           "rowferry_files_copied_total{" + d0 + "} 1",
           "rowferry_file_copied_bytes_total{" + d0 + "} 5",
           "rowferry_files_copied_total{" + d1 + "} 0",
           "rowferry_pending_rows{" + d0 + "} 0",
           "rowferry_source_up{configuration=\"site\",host=\"127.0.0.1\"} 1",
           "rowferry_destination_up{configuration=\"site\",destination=\"0\",host=\"127.0.0.1\","
           "database=\"dst\"} 1",
           "rowferry_destination_up{configuration=\"site\",destination=\"1\",host=\"127.0.0.2\","
           "database=\"dst2\"} 1",
           "rowferry_sftp_up{destination=\"0\",host=\"127.0.0.1\"} 1",
           "rowferry_sftp_up{destination=\"1\",host=\"127.0.0.2\"} 0",
       })
    EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << text;
  EXPECT_TRUE(std::regex_search(text, std::regex("\nrowferry_cycles_total [2-9]\n"))) << text;
  EXPECT_TRUE(
      std::regex_search(text, std::regex("\nrowferry_last_cycle_duration_seconds [0-9.e-]+\n")))
      << text;
  EXPECT_EQ(harness::promtoolProblems(text, scratch().string()), "");
  EXPECT_EQ(httpGet("http://127.0.0.1:9464/").first, 404);
  EXPECT_NE(log().find("ℹ️ Serving Prometheus metrics on http://127.0.0.1:9464/metrics"),
            std::string::npos);

  // SIGTERM still ends rowferry by the signal, after telling systemd.
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(10s), 128 + SIGTERM);
  EXPECT_EQ(notify.messages().back(), "STOPPING=1");
}

// A batch stuck on a lock the destination table holds (another session's ACCESS EXCLUSIVE)
// stops the pings, so that systemd would restart rowferry; once the lock goes, the row is
// copied and the pings come back. Without a listener setting nothing listens.
TEST_F(RowferryOps, AHungStatementStopsThePings) {
  pg_.createDatabase("src");
  pg_.createDatabase("dst");
  pg_.psql("src", "CREATE TABLE t (id int PRIMARY KEY, is_synced int, is_remote_data boolean)");
  pg_.psql("dst", "CREATE TABLE t (id int PRIMARY KEY, is_remote_data boolean)");
  NotifySocket notify;
  ASSERT_TRUE(notify.ok());
  auto p = start("hang",
                 "configurations:\n  - {name: c, dbname: src, dest_dbname: dst, " +
                     dbFields("plain", "") +
                     ", tables: [{name: t, dest_table: t, key_field: id, field_map: {id: id}}]}\n"
                     "destinations:\n  - {" +
                     dbFields("plain", "") +
                     "}\n"
                     "daemon: {interval_seconds: 1, batch_size: 10, known_hosts_file: /dev/null}\n",
                 {notify.env(), "WATCHDOG_USEC=1000000"});
  ASSERT_TRUE(waitUntil([&] { return notify.count("WATCHDOG=1") >= 4; }, 30s)) << log();
  EXPECT_EQ(notify.messages().at(1), "READY=1");
  EXPECT_NE(httpGet(kMetricsUrl).first, 200);

  // The lock is held until the test lets it go, however slow the machine is meanwhile.
  Process locker({"psql", "-X", "-q", "-h", "/var/run/postgresql", "-U", "postgres", "-d", "dst",
                  "-c",
                  "BEGIN; LOCK TABLE t IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(600); COMMIT;"});
  ASSERT_TRUE(waitUntil(
      [&] {
        return pg_.psql("dst",
                        "SELECT count(*) FROM pg_locks WHERE relation = 't'::regclass "
                        "AND mode = 'AccessExclusiveLock' AND granted") == "1";
      },
      10s));
  pg_.psql("src", "INSERT INTO t (id) VALUES (1)");
  ASSERT_TRUE(waitUntil(
      [&] {
        return pg_.psql("dst",
                        "SELECT count(*) FROM pg_stat_activity WHERE application_name = "
                        "'remote-data-sync-update' AND wait_event_type = 'Lock'") == "1";
      },
      // The next cycle is a second away, but the whole suite on two cores can hold a
      // process back for longer than that.
      30s))
      << log();
  const std::size_t before = notify.count("WATCHDOG=1");
  std::this_thread::sleep_for(2s);  // eight ping periods
  EXPECT_EQ(notify.count("WATCHDOG=1"), before);

  pg_.psql("dst",
           "SELECT pg_cancel_backend(pid) FROM pg_stat_activity "
           "WHERE query LIKE '%pg_sleep(600)%' AND pid <> pg_backend_pid()");
  ASSERT_TRUE(locker.wait(15s).has_value());  // psql ends, with the cancelled statement's error
  ASSERT_TRUE(waitUntil([&] { return pg_.psql("src", "SELECT is_synced FROM t") == "1"; }, 15s))
      << log();
  EXPECT_TRUE(waitUntil([&] { return notify.count("WATCHDOG=1") >= before + 2; }, 5s));
}

// A metrics address that is taken ends the start, as every start-up failure does, before any
// connection is made.
TEST_F(RowferryOps, ATakenMetricsAddressEndsTheStart) {
  const int taken = listenLoopback(9464);
  ASSERT_GE(taken, 0);
  auto p =
      start("taken", "configurations: [{name: c, dbname: src, dest_dbname: dst, " +
                         dbFields("plain", "") + "}]\ndestinations: [{" + dbFields("plain", "") +
                         "}]\ndaemon: {interval_seconds: 1, batch_size: 10, metrics_listen: "
                         "\"127.0.0.1:9464\"}\n");
  EXPECT_EQ(p.wait(10s), 1);
  ::close(taken);
  EXPECT_NE(log().find("❌ Failed to start metrics listener: listen on 127.0.0.1:9464: "),
            std::string::npos)
      << log();
  EXPECT_EQ(log().find("🟢 Sync daemon started"), std::string::npos);
}

}  // namespace
}  // namespace rowferry_e2e
