// rowferry under abuse, shortage and silence: a crowd of idle clients on its metrics port, a
// descriptor limit too low for its copies, a destination whose packets vanish, and a log
// folder that fills up. Rows never take the blame for any of these.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <thread>

#include "common/program_log.h"
#include "rowferry/db_session.h"
#include "rowferry/sftp_session.h"
#include "tests/e2e/rowferry/rowferry_fixture.h"
#include "tests/harness/inbound_drop.h"
#include "tests/harness/notify_socket.h"
#include "tests/harness/sshd.h"

namespace rowferry_e2e {
namespace {

// The body of GET /metrics, or "" when the scrape fails.
std::string scrape() {
  auto r = sh("curl -s -m 5 http://127.0.0.1:9464/metrics");
  return r.status == 0 ? r.output : "";
}

// Messages one a line, for a failure's report.
std::string lines(const std::vector<std::string>& messages) {
  std::string out;
  for (const auto& m : messages) out += m + "\n";
  return out;
}

// Open descriptors of process `pid`.
std::set<int> openFds(pid_t pid) {
  std::set<int> fds;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    fds.insert(std::stoi(e.path().filename().string()));
  return fds;
}

class RowferryHardship : public RowferryTest {
 protected:
  void SetUp() override {
    pg_.createDatabase("src");
    pg_.createDatabase("dst");
    pg_.psql("src",
             "CREATE TABLE docs (id int PRIMARY KEY, path text, is_synced int DEFAULT 0, "
             "is_remote_data boolean)");
    pg_.psql("dst", "CREATE TABLE docs (id int PRIMARY KEY, path text, is_remote_data boolean)");
    login_ = sftpLogin();
    writeFile(scratch() / "known_hosts", sshd_.knownHostsLine());
    mustSh("mkdir -p /mnt/files");
  }
  // The docs table with its file column towards one destination on `destHost`.
  std::string settings(const std::string& daemonExtra = "",
                       const std::string& destHost = "127.0.0.1") {
    return "configurations:\n  - {name: c, dbname: src, dest_dbname: dst, " +
           dbFields("plain", "") +
           ", tables: [{name: docs, dest_table: docs, key_field: id, "
           "field_map: {id: id, path: path}, file_columns: [path]}]}\n"
           "destinations:\n  - {" +
           dbFields("plain", "", 5432, destHost) +
           ", sftp_user: filesync, sftp_key_file: " + login_.privateKey.string() +
           "}\ndaemon: {interval_seconds: 1, batch_size: 100, known_hosts_file: " +
           (scratch() / "known_hosts").string() + daemonExtra + "}\n";
  }
  // Rows first..last, each naming a file of its own.
  void addRows(int first, int last) {
    std::string values;
    for (int id = first; id <= last; ++id) {
      std::string path = "/mnt/files/f" + std::to_string(id) + ".txt";
      writeFile(path, "file " + std::to_string(id));
      values += (values.empty() ? "" : ", ") + ("(" + std::to_string(id) + ", '" + path + "')");
    }
    pg_.psql("src", "INSERT INTO docs (id, path) VALUES " + values);
  }
  // "id:status" of every source row, in key order.
  std::string statuses() {
    return pg_.psql("src", "SELECT string_agg(id || ':' || is_synced, ' ' ORDER BY id) FROM docs");
  }
  static std::string all(int first, int last, int status) {
    std::string s;
    for (int id = first; id <= last; ++id)
      s += (s.empty() ? "" : " ") + std::to_string(id) + ":" + std::to_string(status);
    return s;
  }

  PgServer pg_{{.listen = "127.0.0.1,127.0.0.2"}};
  SftpLogin login_;
  SshServer sshd_{"127.0.0.1"};
};

// The TCP options of a socket that make a silent peer fail it.
struct SocketTimes {
  int keepalive = 0, idle = 0, interval = 0, probes = 0, userTimeoutMs = 0;
  bool operator==(const SocketTimes&) const = default;
};
SocketTimes timesOf(int fd) {
  SocketTimes t;
  socklen_t n = sizeof(int);
  ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &t.keepalive, &n);
  ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &t.idle, &n);
  ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &t.interval, &n);
  ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &t.probes, &n);
  ::getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &t.userTimeoutMs, &n);
  return t;
}

// Every PostgreSQL connection (the same opening serves sources, destinations, the index pass
// and -requeue) and every SSH connection carry the keepalive figures the README gives.
TEST_F(RowferryHardship, EveryLinkHasKeepalive) {
  common::programLog().setSinks({});  // the connections' lines are not the point here
  const SocketTimes want{
      .keepalive = 1, .idle = 30, .interval = 10, .probes = 3, .userTimeoutMs = 60000};
  rowferry::DbConfig db;
  db.host = "127.0.0.1";
  db.port = 5432;
  db.user = "plain";
  db.dbname = "src";
  db.sslmode = "disable";
  auto conn = rowferry::openDb(db, rowferry::kReadAppName);
  ASSERT_TRUE(conn) << conn.error().message;
  EXPECT_EQ(timesOf(PQsocket(conn->get())), want);

  rowferry::DbConfig dest;
  dest.host = "127.0.0.1";
  dest.sftpKeyFile = login_.privateKey.string();
  auto sftp = rowferry::openSftpConnection(dest, (scratch() / "known_hosts").string());
  ASSERT_TRUE(sftp) << sftp.error().message;
  EXPECT_EQ(timesOf(rowferry::sshSocket(**sftp)), want);
}

// 1,100 clients hold the metrics port, half of them idle and half stopped in the middle of a
// request, while rowferry keeps systemd's 1,024 descriptors: the listener admits 16 at a time,
// so every file is still copied and no row is marked -99.
TEST_F(RowferryHardship, AFloodOfIdleMetricsClientsLeavesTheCopiesAlone) {
  auto p = start("flood", settings(", metrics_listen: \"127.0.0.1:9464\""));
  ASSERT_TRUE(waitLog("⏸ Sleeping")) << log();
  mustSh("prlimit --pid " + std::to_string(p.pid()) + " --nofile=1024:1024");

  rlimit lim{4096, 4096};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  std::vector<int> crowd;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(9464);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int k = 0; k < 1100; ++k) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    crowd.push_back(fd);
  }
  std::this_thread::sleep_for(500ms);
  for (std::size_t k = 0; k < crowd.size(); k += 2) {
    const char head[] = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
    (void)::send(crowd[k], head, sizeof head - 1, MSG_NOSIGNAL);
  }

  addRows(1, 8);
  EXPECT_TRUE(waitUntil([&] { return statuses() == all(1, 8, 1); }, 30s)) << statuses() << log();
  EXPECT_EQ(pg_.psql("dst", "SELECT count(*) FROM docs"), "8");
  EXPECT_EQ(readFile(sshd_.local("/mnt/files/f8.txt")), "file 8");
  EXPECT_LT(openFds(p.pid()).size(), 100u);
  EXPECT_EQ(log().find("Too many open files"), std::string::npos) << log();
  for (int fd : crowd) ::close(fd);
  // Once the crowd is gone, a scrape gets in again.
  EXPECT_TRUE(waitUntil([] { return !scrape().empty(); }, 10s));
}

// With no descriptor left for opening the source files, the rows stay pending (and the cause
// is logged once a cycle, however many rows wait); with descriptors back, each is copied once.
TEST_F(RowferryHardship, RowsWaitWhileDescriptorsRunOutAndAreCopiedOnceTheyReturn) {
  NotifySocket notify;
  ASSERT_TRUE(notify.ok());
  auto p = start("nofds", settings(), {notify.env()});
  ASSERT_TRUE(waitLog("⏸ Sleeping")) << log();
  // Every descriptor number below the limit is taken: the next open fails with EMFILE.
  const auto fds = openFds(p.pid());
  int lowestFree = 0;
  while (fds.contains(lowestFree)) ++lowestFree;
  const std::string pid = std::to_string(p.pid());
  // Only the soft limit, so that it can be raised again.
  mustSh("prlimit --pid " + pid + " --nofile=" + std::to_string(lowestFree) + ":");

  addRows(1, 3);
  const std::string shortLine =
      "⚠️ Host short of resources, rows of docs stay pending until the next cycle: failed to "
      "open "
      "source file: open /mnt/files/f1.txt: Too many open files";
  const std::size_t before = countOf(log(), "⏸ Sleeping");
  ASSERT_TRUE(waitLog(shortLine, 2)) << log();
  ASSERT_TRUE(waitLog("⏸ Sleeping", before + 2));
  EXPECT_EQ(statuses(), all(1, 3, 0));
  EXPECT_EQ(pg_.psql("dst", "SELECT count(*) FROM docs"), "0");
  // One line a cycle: the batch ends at its first row.
  const std::string text = log();
  EXPECT_EQ(countOf(text, "⚠️ Host short of resources"),
            countOf(text, "📁 Transferring file: /mnt/files/f1.txt"))
      << text;
  EXPECT_EQ(countOf(text, "/mnt/files/f2.txt"), 0u);
  EXPECT_EQ(text.find("ENTERING FILE TRANSFER FAILURE BLOCK"), std::string::npos);
  // The status says so too, though no descriptor is left for a new socket.
  EXPECT_TRUE(std::ranges::any_of(notify.messages(), [](const std::string& m) {
    return m.starts_with("STATUS=") &&
           m.find("rows of docs left pending, this host is short of resources: ") !=
               std::string::npos;
  })) << ::testing::PrintToString(notify.messages());

  mustSh("prlimit --pid " + pid + " --nofile=4096:");
  ASSERT_TRUE(waitUntil([&] { return statuses() == all(1, 3, 1); }, 20s)) << statuses() << log();
  EXPECT_EQ(pg_.psql("dst", "SELECT string_agg(id::text, ' ' ORDER BY id) FROM docs"), "1 2 3");
  EXPECT_EQ(countOf(log(), "✅ File transferred successfully"), 3u);
  EXPECT_EQ(readFile(sshd_.local("/mnt/files/f3.txt")), "file 3");
}

// A destination whose packets are dropped between two cycles (on arrival, as a lost network
// would: a drop on the way out is a local error that TCP retries without end): the next check finds
// it dead within the keepalive figures (60 s), and while rowferry reconnects its status and gauge
// say so; once the packets flow again it reconnects and copies the next row.
TEST_F(RowferryHardship, ASilencedDestinationIsFoundWithinAMinute) {
  NotifySocket notify;
  ASSERT_TRUE(notify.ok());
  auto p = start("silent", settings(", metrics_listen: \"127.0.0.1:9464\"", "127.0.0.2"),
                 {notify.env()});
  // No files: the destination host has no SSH server, its SFTP stays down.
  pg_.psql("src", "INSERT INTO docs (id) VALUES (1)");
  ASSERT_TRUE(waitUntil([&] { return statuses() == all(1, 1, 1); }, 30s)) << log();
  ASSERT_TRUE(waitLog("⏸ Sleeping"));

  InboundDrop silence("ip daddr 127.0.0.2 tcp dport 5432");
  const auto silenced = std::chrono::steady_clock::now();
  const std::string label = "CONFIGURATION[c]->DESTINATION[0](dst)";
  // The notify socket is read on the way: rowferry's status lines must not fill it up.
  ASSERT_TRUE(waitUntil(
      [&] {
        notify.messages();
        return log().find("⚠️ " + label + " connection lost, attempting to reconnect...") !=
               std::string::npos;
      },
      90s))
      << log();
  const auto found = std::chrono::steady_clock::now() - silenced;
  EXPECT_LE(found, 75s);
  // The reconnection waits on the dropped packets: the status and the gauge say so now.
  EXPECT_TRUE(notify.waitFor("STATUS=cycle " + std::to_string(countOf(log(), "⏸ Sleeping") + 1) +
                                 " running: connecting to " + label +
                                 "; 1 of 1 sources, 0 of 1 destinations, 0 of 1 SFTP hosts "
                                 "connected; 1 rows copied, 0 failed",
                             5s))
      << lines(notify.messages());
  EXPECT_NE(scrape().find("rowferry_destination_up{configuration=\"c\",destination=\"0\","
                          "host=\"127.0.0.2\",database=\"dst\"} 0"),
            std::string::npos);

  silence.lift();
  pg_.psql("src", "INSERT INTO docs (id) VALUES (2)");
  ASSERT_TRUE(waitUntil([&] { return statuses() == all(1, 2, 1); }, 30s)) << log();
  EXPECT_EQ(countOf(log(), "✅ Successfully reconnected to " + label), 2u);
  EXPECT_NE(scrape().find("rowferry_destination_up{configuration=\"c\",destination=\"0\","
                          "host=\"127.0.0.2\",database=\"dst\"} 1"),
            std::string::npos);
}

// A destination connection that breaks in the middle of a batch is down at once in the status
// (and its gauge, which the status counts), not only when the next cycle's check finds it so.
TEST_F(RowferryHardship, AConnectionLostInABatchIsDownAtOnce) {
  // Every insert ends its own session, as a server restart would.
  pg_.psql("dst",
           "CREATE FUNCTION quit() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
           "PERFORM pg_terminate_backend(pg_backend_pid()); RETURN NEW; END $$; "
           "CREATE TRIGGER quit BEFORE INSERT ON docs FOR EACH ROW EXECUTE FUNCTION quit()");
  NotifySocket notify;
  ASSERT_TRUE(notify.ok());
  pg_.psql("src", "INSERT INTO docs (id) VALUES (1)");
  auto p = start("lost", settings(), {notify.env()});
  const std::string lost =
      "running: CONFIGURATION[c]->DESTINATION[0](dst) connection lost during the batch of docs; "
      "1 of 1 sources, 0 of 1 destinations, 1 of 1 SFTP hosts connected; 0 rows copied, 0 "
      "failed";
  EXPECT_TRUE(waitUntil(
      [&] {
        return std::ranges::any_of(notify.messages(), [&](const std::string& m) {
          return m.find(lost) != std::string::npos;
        });
      },
      20s))
      << lines(notify.messages()) << log();
  EXPECT_EQ(statuses(), "1:0");
  // Each cycle finds it lost and opens it again.
  EXPECT_TRUE(
      waitLog("⚠️ CONFIGURATION[c]->DESTINATION[0](dst) connection lost, attempting to "
              "reconnect..."));
}

// The log folder fills up while rows are copied: the copies go on, standard error and the
// status say once that the log is lost, and once space is back, that it is written again.
TEST_F(RowferryHardship, AFullLogFolderIsSaidAndTheRowsAreStillCopied) {
  const fs::path dir = kLogDir / "full";
  mustSh("mkdir -p " + dir.string() + " && mount -t tmpfs -o size=256k tmpfs " + dir.string());
  NotifySocket notify;
  ASSERT_TRUE(notify.ok());
  auto p = start("full", settings(), {notify.env()});
  // Waits read the notify socket on the way, so that the status lines never fill it up.
  const auto rowsCopied = [&](int last) {
    return waitUntil(
        [&] {
          notify.messages();
          return statuses() == all(1, last, 1);
        },
        30s);
  };
  ASSERT_TRUE(waitUntil(
      [&] { return !notify.messages().empty() && log().find("⏸ Sleeping") != std::string::npos; },
      30s))
      << log();
  // Whatever room is left goes to a filler.
  sh("dd if=/dev/zero of=" + (dir / "filler").string() + " bs=4k 2>/dev/null");

  addRows(1, 4);
  ASSERT_TRUE(rowsCopied(4)) << statuses();
  EXPECT_EQ(readFile(sshd_.local("/mnt/files/f4.txt")), "file 4");
  const std::string lost = "log " + logFile_.string() + " cannot be written: ";
  ASSERT_TRUE(waitForText(p.stderrFile(), lost, 10s)) << readFile(p.stderrFile());
  EXPECT_TRUE(std::regex_search(
      readFile(p.stderrFile()),
      std::regex(
          "cannot be written: .*No space left on device; its lines are lost until it can\n")))
      << readFile(p.stderrFile());
  EXPECT_TRUE(waitUntil(
      [&] {
        return std::ranges::any_of(notify.messages(), [&](const std::string& m) {
          return m.starts_with("STATUS=cycle ") && m.find(lost) != std::string::npos;
        });
      },
      10s))
      << lines(notify.messages());

  fs::remove(dir / "filler");
  addRows(5, 5);
  ASSERT_TRUE(rowsCopied(5)) << statuses();
  ASSERT_TRUE(waitForText(p.stderrFile(), "log " + logFile_.string() + " is written again", 10s))
      << readFile(p.stderrFile());
  EXPECT_EQ(countOf(readFile(p.stderrFile()), "cannot be written"), 1u);
  EXPECT_TRUE(waitLog("📤 Transferring file from column 'path': /mnt/files/f5.txt"));
}

// An SSH server that goes silent (packets dropped on arrival, no reset): the SFTP check of the
// next cycle cannot wait for ever on it; keepalive and the user time-out end the session within
// about a minute, rowferry says the link is lost and connects again once the path heals.
TEST_F(RowferryHardship, ASilencedSshServerIsFoundWithinAMinute) {
  auto p = start("silentssh", settings());
  addRows(1, 1);
  ASSERT_TRUE(waitUntil([&] { return statuses() == all(1, 1, 1); }, 30s)) << log();
  ASSERT_TRUE(waitLog("⏸ Sleeping"));
  InboundDrop silence("tcp sport 22");
  const auto silenced = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitLog("⚠️ SFTP connection lost, attempting to reconnect...", 1, 90s)) << log();
  const auto took = std::chrono::steady_clock::now() - silenced;
  silence.lift();
  EXPECT_LT(took, 75s);
  addRows(2, 2);
  ASSERT_TRUE(waitUntil([&] { return statuses() == all(1, 2, 1); }, 60s)) << log();
  EXPECT_EQ(readFile(sshd_.local("/mnt/files/f2.txt")), "file 2");
  EXPECT_NE(log().find("✅ Successfully reconnected to SFTP"), std::string::npos);
}

}  // namespace
}  // namespace rowferry_e2e
