// mibhost under real snmpd (AgentX master) and PostgreSQL, asked by net-snmp's manager tools;
// each scenario in its own sandbox.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <regex>
#include <sstream>
#include <thread>

#include "tests/harness/notify_socket.h"
#include "tests/harness/pg_server.h"
#include "tests/harness/process.h"
#include "tests/harness/sandbox.h"
#include "tests/harness/snmpd.h"

namespace {

using namespace harness;
namespace fs = std::filesystem;

const std::string kBase = ".1.3.6.1.4.1.58213.1";

const char* kRows = R"SQL(
INSERT INTO tesselnms.m_category VALUES ('PLC', '1.3.6.1.4.1.58213.9.1'), ('RTU', '1.3.6.1.4.1.58213.9.2');
INSERT INTO tesselnms.scada_assets VALUES
  (7, '00000000-0000-0000-0000-000000000007', 'valve-7', '10.0.0.7', false, 'RTU'),
  (3, '00000000-0000-0000-0000-000000000003', 'pump-3', '10.0.0.3', true, 'PLC'),
  (12, '00000000-0000-0000-0000-000000000012', 'tank-12', '10.0.0.12', NULL, 'none');
INSERT INTO alert VALUES
  (40, 7, 'SVC-C', 'third', 1700000040, 'pressure high', false),
  (17, 7, 'SVC-A', 'first', 2147483648, 'link down', false),
  (23, 7, 'SVC-B', 'second', NULL, NULL, false),
  (30, 7, 'SVC-X', 'closed', 1, 'closed alert', true),
  (50, 12, 'SVC-T', 'tank', 1700000050, 'level low', false),
  (60, 99, 'SVC-O', 'orphan', 1, 'no such asset', false);
)SQL";

class MibhostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    privateVar();
    // netprobe's status comes from systemctl; a stand-in answers from a file, where "slow"
    // answers active after 2.5 s, "stall" after 8 s and "hang" never.
    mustSh(
        "mkdir -p /mnt/bin && printf '%s\\n' '#!/bin/sh' "
        "'[ \"$1 $2\" = \"is-active netprobe\" ] || exit 4' "
        "'s=$(cat /mnt/netprobe-state 2>/dev/null || echo inactive)' "
        "'case $s in hang) sleep 1000;; slow) sleep 2.5; s=active;; stall) sleep 8; s=active;; "
        "esac' "
        "'echo $s' '[ \"$s\" = active ]' > /mnt/bin/systemctl && chmod +x /mnt/bin/systemctl && "
        "echo active > /mnt/netprobe-state");
  }

  // The fieldbook database with its three tables; scenarios about the session alone skip it
  // (mibhost then logs database errors and serves the metrics).
  void startDatabase() {
    pg_ = std::make_unique<PgServer>();
    pg_->createDatabase("fieldbook");
    pg_->psql("fieldbook", readFile(FIELDBOOK_SCHEMA));
    pg_->psql("fieldbook", kRows);
  }

  std::unique_ptr<Process> startMibhost(const std::string& name = "mibhost",
                                        std::vector<std::string> env = {}) {
    ProcessOptions o;
    o.stderrFile = scratch() / (name + ".log");
    o.stdoutFile = scratch() / (name + ".out");
    o.env = std::move(env);
    o.env.push_back("PATH=/mnt/bin:" + std::string(::getenv("PATH")));
    return std::make_unique<Process>(std::vector<std::string>{MIBHOST_BIN}, o);
  }

  void waitRegistered(const std::string& name = "mibhost", std::size_t times = 1) {
    ASSERT_TRUE(waitForText(log(name), "Mibhost registered successfully with snmpd", 20s, times))
        << readFile(log(name));
  }

  static fs::path log(const std::string& name = "mibhost") { return scratch() / (name + ".log"); }

  std::unique_ptr<PgServer> pg_;
};

// "OID = TYPE: value" lines of a walk, as (OID, rest) pairs.
std::vector<std::pair<std::string, std::string>> parseWalk(const std::string& out) {
  std::vector<std::pair<std::string, std::string>> rows;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    rows.emplace_back(line.substr(0, eq), line.substr(eq + 3));
  }
  return rows;
}

std::vector<std::string> oidsOf(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.first);
  return out;
}

std::vector<std::string> expectedWalk(int assets, const std::vector<std::pair<int, int>>& alerts) {
  std::vector<std::string> out;
  for (int i = 1; i <= 10; ++i) out.push_back(kBase + "." + std::to_string(i) + ".0");
  out.push_back(kBase + ".100.0.0");
  for (int c = 1; c <= 7; ++c)
    for (int r = 1; r <= assets; ++r)
      out.push_back(kBase + ".100." + std::to_string(c) + "." + std::to_string(r));
  for (auto [r, a] : alerts)
    for (int k = 1; k <= 4; ++k)
      out.push_back(kBase + ".100.8." + std::to_string(r) + "." + std::to_string(a) + "." +
                    std::to_string(k));
  return out;
}

std::string value(const std::vector<std::pair<std::string, std::string>>& rows,
                  const std::string& suffix) {
  for (const auto& r : rows)
    if (r.first == kBase + suffix) return r.second;
  return "(missing)";
}

TEST_F(MibhostTest, WalkAndBulkWalkServeTheSubtreeInNumericOrder) {
  startDatabase();
  Snmpd snmpd;
  auto mibhost = startMibhost();
  waitRegistered();
  std::string text = readFile(log());
  EXPECT_TRUE(std::regex_search(
      text,
      std::regex(
          R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d main\.cpp:\d+: Starting Mibhost v1\.2\.0 \(AgentX mode\)\n)")))
      << text;
  EXPECT_NE(text.find("Registering OID subtree: 1.3.6.1.4.1.58213.1\n"), std::string::npos);
  EXPECT_NE(text.find(": Registered OIDs:\n"), std::string::npos);
  EXPECT_NE(text.find(":     .1.3.6.1.4.1.58213.1.10.0  - Agent version\n"), std::string::npos);

  auto walk = snmp("snmpwalk", kBase);
  ASSERT_EQ(walk.status, 0) << walk.output;
  auto rows = parseWalk(walk.output);
  // Assets by id: 3 -> row 1, 7 -> row 2, 12 -> row 3; asset 7's open alerts by id: 17, 23, 40.
  EXPECT_EQ(oidsOf(rows), expectedWalk(3, {{2, 1}, {2, 2}, {2, 3}, {3, 1}})) << walk.output;
  EXPECT_EQ(value(rows, ".4.0"), "INTEGER: 1");
  EXPECT_EQ(value(rows, ".10.0"), "STRING: \"1.2.0\"");
  EXPECT_EQ(value(rows, ".100.0.0"), "INTEGER: 3");
  EXPECT_EQ(value(rows, ".100.2.1"), "STRING: \"pump-3\"");
  EXPECT_EQ(value(rows, ".100.3.2"), "STRING: \"10.0.0.7\"");
  EXPECT_EQ(value(rows, ".100.4.1"), "INTEGER: 1");
  EXPECT_EQ(value(rows, ".100.4.3"), "INTEGER: 0");  // NULL status
  EXPECT_EQ(value(rows, ".100.5.3"), "\"\"");        // no such category: empty text
  EXPECT_EQ(value(rows, ".100.6.1"), "STRING: \"1.3.6.1.4.1.58213.9.1\"");
  EXPECT_EQ(value(rows, ".100.7.1"), "INTEGER: 0");
  EXPECT_EQ(value(rows, ".100.7.2"), "INTEGER: 3");
  EXPECT_EQ(value(rows, ".100.7.3"), "INTEGER: 1");
  EXPECT_EQ(value(rows, ".100.8.2.1.1"), "STRING: \"SVC-A\"");
  EXPECT_EQ(value(rows, ".100.8.2.1.3"), "INTEGER: -2147483648");
  EXPECT_EQ(value(rows, ".100.8.2.2.3"), "INTEGER: 0");
  EXPECT_EQ(value(rows, ".100.8.2.3.4"), "STRING: \"pressure high\"");
  EXPECT_EQ(value(rows, ".100.8.3.1.2"), "STRING: \"tank\"");

  auto bulk = snmp("snmpbulkwalk", "-Cr5 " + kBase);
  ASSERT_EQ(bulk.status, 0) << bulk.output;
  EXPECT_EQ(oidsOf(parseWalk(bulk.output)), oidsOf(rows)) << bulk.output;

  // The connections of a request, many of a GETBULK's, are closed once it is answered: none
  // is left open between requests.
  std::string open;
  for (int i = 0; i < 50; ++i) {
    open =
        pg_->psql("postgres", "SELECT count(*) FROM pg_stat_activity WHERE datname = 'fieldbook'");
    if (open.starts_with("0")) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(open.starts_with("0")) << open;
}

TEST_F(MibhostTest, GetAnswersValuesAndExceptions) {
  startDatabase();
  Snmpd snmpd;
  auto mibhost = startMibhost();
  waitRegistered();
  struct Case {
    std::string suffix;
    std::string want;
  };
  const std::vector<Case> cases = {
      {".9.0", "STRING: \"" + mustSh("uname -n").substr(0, mustSh("uname -n").size() - 1) + "\""},
      {".1", "No Such Instance currently exists at this OID"},
      {"", "No Such Instance currently exists at this OID"},
      {".1.1", "No Such Instance currently exists at this OID"},
      {".1.0.0", "No Such Instance currently exists at this OID"},
      {".11.0", "No Such Object available on this agent at this OID"},
      {".100.2.9", "No Such Instance currently exists at this OID"},
      {".100.9.1", "No Such Object available on this agent at this OID"},
      {".100.9.9", "No Such Instance currently exists at this OID"},
      {".100.8.2.1.5", "No Such Object available on this agent at this OID"},
      {".100.8.2.4.1", "No Such Instance currently exists at this OID"},
      {".100.8.9.1.1", "No Such Instance currently exists at this OID"},
      {".100.2.4294967295", "No Such Instance currently exists at this OID"},
      {".100.8.3000000000.2147483648.1", "No Such Instance currently exists at this OID"},
  };
  std::string args;
  for (const auto& c : cases) args += " " + kBase + c.suffix;
  auto got = snmp("snmpget", args);
  ASSERT_EQ(got.status, 0) << got.output;
  auto rows = parseWalk(got.output);
  ASSERT_EQ(rows.size(), cases.size()) << got.output;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].suffix);
    EXPECT_EQ(rows[i].first, kBase + cases[i].suffix);
    EXPECT_EQ(rows[i].second, cases[i].want);
  }
  std::string text = readFile(log());
  EXPECT_NE(text.find("GET request for OID: 1.3.6.1.4.1.58213.1.100.9.9\n"), std::string::npos);
  EXPECT_NE(text.find("  -> NoSuchInstance (asset row=9 not found)"), std::string::npos);
  EXPECT_NE(text.find("  -> NoSuchInstance (suffix len=1)"), std::string::npos);
  EXPECT_NE(text.find("  -> Returning alert column 5 for asset 2, alert row 1"), std::string::npos);
  // Sub-identifiers are unsigned 32-bit numbers.
  EXPECT_NE(text.find("  -> NoSuchInstance (asset row=4294967295 not found)"), std::string::npos);
  EXPECT_NE(text.find("  -> NoSuchInstance (alert asset=3000000000, row=2147483648 not found)"),
            std::string::npos);

  // The stand-in reports netprobe inactive now.
  mustSh("echo failed > /mnt/netprobe-state");
  EXPECT_EQ(parseWalk(snmp("snmpget", kBase + ".4.0").output).at(0).second, "INTEGER: 0");
  auto next = snmp("snmpgetnext", kBase + ".9.0 " + kBase + ".10.0");
  auto nrows = parseWalk(next.output);
  ASSERT_EQ(nrows.size(), 2u) << next.output;
  EXPECT_EQ(nrows[0].first, kBase + ".10.0");
  EXPECT_EQ(nrows[1], std::make_pair(kBase + ".100.0.0", std::string("INTEGER: 3")));
}

TEST_F(MibhostTest, RowsAreRenumberedAfterADelete) {
  startDatabase();
  Snmpd snmpd;
  auto mibhost = startMibhost();
  waitRegistered();
  auto before = parseWalk(snmp("snmpget", kBase + ".100.2.1 " + kBase + ".100.2.3").output);
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before[0].second, "STRING: \"pump-3\"");
  EXPECT_EQ(before[1].second, "STRING: \"tank-12\"");
  pg_->psql("fieldbook", "DELETE FROM tesselnms.scada_assets WHERE id = 3");
  auto after = parseWalk(
      snmp("snmpget", kBase + ".100.2.1 " + kBase + ".100.2.3 " + kBase + ".100.0.0").output);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].second, "STRING: \"valve-7\"");
  EXPECT_EQ(after[1].second, "No Such Instance currently exists at this OID");
  EXPECT_EQ(after[2].second, "INTEGER: 2");
  auto walk = parseWalk(snmp("snmpwalk", kBase).output);
  EXPECT_EQ(oidsOf(walk), expectedWalk(2, {{1, 1}, {1, 2}, {1, 3}, {2, 1}}));
}

// Tables that cannot be read are not empty: the manager gets an error for everything under
// them (never a count of 0 or a walk that ends as if the table did), the host values still,
// and once the server is back the walk is whole again.
TEST_F(MibhostTest, ADatabaseThatIsDownFailsTheTablesAndLeavesTheMetrics) {
  startDatabase();
  Snmpd snmpd;
  auto mibhost = startMibhost();
  waitRegistered();
  const auto whole = expectedWalk(3, {{2, 1}, {2, 2}, {2, 3}, {3, 1}});
  pg_->stop();
  auto count = snmp("snmpget", kBase + ".100.0.0");
  EXPECT_NE(count.output.find("(genError)"), std::string::npos) << count.output;
  EXPECT_EQ(parseWalk(snmp("snmpget", kBase + ".3.0").output).size(), 1u);
  auto walk = snmp("snmpwalk", kBase);
  EXPECT_NE(walk.status, 0) << walk.output;
  EXPECT_NE(walk.output.find("(genError)"), std::string::npos) << walk.output;
  EXPECT_EQ(oidsOf(parseWalk(walk.output)),
            std::vector<std::string>(whole.begin(), whole.begin() + 10));
  pg_->start();
  walk = snmp("snmpwalk", kBase);
  EXPECT_EQ(walk.status, 0) << walk.output;
  EXPECT_EQ(oidsOf(parseWalk(walk.output)), whole);
  std::string text = readFile(log());
  EXPECT_NE(text.find("Database error in getAssetCount: "), std::string::npos);
  EXPECT_NE(text.find("  -> genErr for 1.3.6.1.4.1.58213.1.10.0: "), std::string::npos);
  // libpq's multi-line messages stay on their one line, prefix and all.
  std::istringstream lines(text);
  std::string line;
  const std::regex prefixed(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \w+\.cpp:\d+: .*)");
  std::vector<std::string> unprefixed;
  while (std::getline(lines, line))
    if (!std::regex_match(line, prefixed)) unprefixed.push_back(line);
  EXPECT_EQ(unprefixed, std::vector<std::string>{});
}

TEST_F(MibhostTest, WaitsForSnmpdThenServes) {
  auto mibhost = startMibhost();
  ASSERT_TRUE(waitForText(log(), "Retrying in 5s...", 15s, 2)) << readFile(log());
  std::string text = readFile(log());
  EXPECT_GE(countOf(text, "Connecting to AgentX socket: /var/agentx/master\n"), 2u);
  EXPECT_GE(countOf(text, "Connection error: dial unix /var/agentx/master: "), 2u);
  // A signal before registration ends the process at once, by its default action.
  auto early = startMibhost("early");
  ASSERT_TRUE(waitForText(log("early"), "Retrying in 5s...", 10s));
  early->signal(SIGINT);
  EXPECT_EQ(early->wait(5s), 128 + SIGINT);
  EXPECT_EQ(countOf(readFile(log("early")), "Shutting down..."), 0u);
  Snmpd snmpd;
  waitRegistered();
  auto got = parseWalk(snmp("snmpget", kBase + ".10.0").output);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, "STRING: \"1.2.0\"");
  text = readFile(log());
  EXPECT_EQ(countOf(text, "Registered OIDs:"), 1u);
  EXPECT_EQ(countOf(text, "Starting Mibhost v1.2.0 (AgentX mode)"), 1u);
}

TEST_F(MibhostTest, SnmpdRestartIsHealed) {
  auto snmpd = std::make_unique<Snmpd>();
  auto mibhost = startMibhost();
  waitRegistered();
  snmpd->stop();
  ASSERT_TRUE(waitForText(log(), "lost connection - try to re-connect ...", 10s));
  ASSERT_TRUE(waitForText(log(), "try to reconnect: dial unix /var/agentx/master: ", 15s));
  snmpd->start();
  ASSERT_TRUE(waitForText(log(), "successful re-connected", 20s)) << readFile(log());
  auto got = parseWalk(snmp("snmpget", kBase + ".10.0").output);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, "STRING: \"1.2.0\"");
  EXPECT_EQ(countOf(readFile(log()), "Registered OIDs:"), 1u);
}

TEST_F(MibhostTest, SecondInstanceIsRefusedAndRetries) {
  Snmpd snmpd;
  auto first = startMibhost();
  waitRegistered();
  auto second = startMibhost("second");
  ASSERT_TRUE(waitForText(log("second"), "Connection error: ErrorDuplicateRegistration", 15s, 2))
      << readFile(log("second"));
  EXPECT_GE(countOf(readFile(log("second")), "Retrying in 5s..."), 2u);
  EXPECT_EQ(countOf(readFile(log("second")), "Registered OIDs:"), 0u);
  // The refused sessions were closed: the master holds only the first one's.
  first->signal(SIGTERM);
  ASSERT_EQ(first->wait(10s), 0);
  waitRegistered("second");
  EXPECT_EQ(parseWalk(snmp("snmpget", kBase + ".10.0").output).at(0).second, "STRING: \"1.2.0\"");
}

TEST_F(MibhostTest, SigtermClosesTheSessionAndExitsZero) {
  Snmpd snmpd;
  auto mibhost = startMibhost();
  waitRegistered();
  // The AgentX client runs on the main thread; the one other thread takes the signals.
  EXPECT_EQ(mustSh("ls /proc/" + std::to_string(mibhost->pid()) + "/task | wc -l"), "2\n");
  mibhost->signal(SIGTERM);
  ASSERT_EQ(mibhost->wait(10s), 0);
  EXPECT_NE(readFile(log()).find("Shutting down...\n"), std::string::npos);
  // The session is gone from the master.
  auto got = parseWalk(snmp("snmpget", kBase + ".10.0").output);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, "No Such Object available on this agent at this OID");
}

// snmpget in the background, for requests that do not end by themselves.
std::unique_ptr<Process> snmpgetInBackground(const std::string& oid) {
  return std::make_unique<Process>(std::vector<std::string>{
      "snmpget", "-v2c", "-c", "public", "-On", "-t", "30", "-r", "0", "127.0.0.1", oid});
}

TEST_F(MibhostTest, ShutdownKillsAHungProbe) {
  Snmpd snmpd;
  auto mibhost = startMibhost();
  waitRegistered();
  mustSh("echo hang > /mnt/netprobe-state");
  auto get = snmpgetInBackground(kBase + ".4.0");
  ASSERT_TRUE(waitForText(log(), "Returning system metric for index 4", 10s));
  ASSERT_TRUE(waitUntil([] { return sh("pgrep -x sleep").status == 0; }, 5s));  // running
  mibhost->signal(SIGTERM);
  EXPECT_EQ(mibhost->wait(7s), 0) << readFile(log());
  // The stand-in and its sleep were killed, not left running. (The sleep is not our child:
  // its remains go to this sandbox's PID 1, the test, which does not reap them.)
  auto running = [] {
    return sh("ps -eo stat=,comm= | awk '$2 == \"sleep\" && $1 !~ /^Z/' | grep -q .").status == 0;
  };
  EXPECT_TRUE(waitUntil([&] { return !running(); }, 2s)) << sh("ps -ef").output;
}

TEST_F(MibhostTest, ShutdownEndsAWaitForAStuckDatabase) {
  startDatabase();
  Snmpd snmpd;
  auto mibhost = startMibhost();
  waitRegistered();
  // The server accepts connections (the kernel queues them) but never answers.
  std::string postmaster = "$(head -1 " + pg_->dataDir().string() + "/postmaster.pid)";
  mustSh("kill -STOP " + postmaster);
  auto get = snmpgetInBackground(kBase + ".100.0.0");
  ASSERT_TRUE(waitForText(log(), "  -> Returning total asset count", 10s));
  mibhost->signal(SIGTERM);
  auto status = mibhost->wait(7s);
  mustSh("kill -CONT " + postmaster);
  EXPECT_EQ(status, 0) << readFile(log());
}

TEST_F(MibhostTest, SecondSignalEndsTheShutdownAtOnce) {
  Snmpd snmpd;
  auto mibhost = startMibhost();
  waitRegistered();
  // With the master stopped, the Close waits for an answer that does not come.
  mustSh("kill -STOP " + std::to_string(snmpd.pid()));
  mibhost->signal(SIGTERM);
  ASSERT_TRUE(waitForText(log(), "Shutting down...", 5s));
  mibhost->signal(SIGTERM);
  auto status = mibhost->wait(2s);
  mustSh("kill -CONT " + std::to_string(snmpd.pid()));
  EXPECT_EQ(status, 128 + SIGTERM);
}

TEST_F(MibhostTest, AnOverlongTextIsCutAndTheWalkGoesOn) {
  startDatabase();
  pg_->psql("fieldbook", "UPDATE alert SET statusdetail = repeat('x', 100000) WHERE id = 17");
  Snmpd snmpd;
  auto mibhost = startMibhost();
  waitRegistered();
  for (const std::string tool : {"snmpwalk", "snmpbulkwalk"}) {
    SCOPED_TRACE(tool);
    auto walk = snmp(tool, kBase);
    ASSERT_EQ(walk.status, 0) << walk.output.substr(0, 2000);
    auto rows = parseWalk(walk.output);
    EXPECT_EQ(oidsOf(rows), expectedWalk(3, {{2, 1}, {2, 2}, {2, 3}, {3, 1}}));
    EXPECT_EQ(value(rows, ".100.8.2.1.4"), "STRING: \"" + std::string(60000, 'x') + "\"");
  }
  EXPECT_NE(readFile(log()).find("  -> value of 1.3.6.1.4.1.58213.1.100.8.2.1.4 too large "
                                 "(100000 bytes), cut to 60000 bytes"),
            std::string::npos);
  EXPECT_EQ(countOf(readFile(log()), "lost connection"), 0u);
}

TEST_F(MibhostTest, AlertsWithoutAnAssetDoNotEndTheWalk) {
  startDatabase();
  // Asset id 0 takes row 1; an alert whose assetid is NULL must not be listed under it.
  pg_->psql("fieldbook",
            "INSERT INTO tesselnms.scada_assets VALUES (0, NULL, 'zero', NULL, false, NULL);"
            "INSERT INTO alert VALUES (5, NULL, 'SVC-N', 'nobody', 1, 'no asset', false),"
            "  (6, 0, 'SVC-Z', 'zero', 1, 'asset zero', false)");
  Snmpd snmpd;
  auto mibhost = startMibhost();
  waitRegistered();
  auto walk = snmp("snmpwalk", kBase);
  ASSERT_EQ(walk.status, 0) << walk.output;
  EXPECT_EQ(oidsOf(parseWalk(walk.output)),
            expectedWalk(4, {{1, 1}, {3, 1}, {3, 2}, {3, 3}, {4, 1}}));
}

// A GETNEXT reads only the rows it needs, so a step of the walk anywhere in large tables
// costs about what it costs in small ones (it took seconds once, growing with the square of
// the tables), and serves the same values.
TEST_F(MibhostTest, AStepOfTheWalkCostsTheSameAtAnyTableSize) {
  startDatabase();
  // Asset row r has id 2r; its two open alerts have ids r - 1 and r + 19999.
  pg_->psql("fieldbook",
            "TRUNCATE tesselnms.scada_assets, alert;"
            "INSERT INTO tesselnms.scada_assets SELECT 2 * i, NULL, 'node-' || 2 * i, NULL, "
            "  false, 'PLC' FROM generate_series(1, 20000) i;"
            "INSERT INTO alert SELECT j, 2 * (j % 20000 + 1), 'SVC-' || j, NULL, j, NULL, false "
            "  FROM generate_series(0, 39999) j");
  pg_->psql("fieldbook", "VACUUM ANALYZE");  // as autovacuum would have by then
  Snmpd snmpd;
  auto mibhost = startMibhost();
  waitRegistered();
  struct Case {
    std::string from;
    std::string want;
  };
  const Case cases[] = {
      {".100.2.14999", kBase + ".100.2.15000 = STRING: \"node-30000\""},
      {".100.7.19999", kBase + ".100.7.20000 = INTEGER: 2"},
      {".100.7.20000", kBase + ".100.8.1.1.1 = STRING: \"SVC-0\""},
      {".100.8.12345.1.4", kBase + ".100.8.12345.2.1 = STRING: \"SVC-32344\""},
      {".100.8.19999.2.4", kBase + ".100.8.20000.1.1 = STRING: \"SVC-19999\""},
      {".100.8.20000.2.4", ""},  // past the subtree: snmpd's next object
  };
  auto start = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    auto next = snmp("snmpgetnext", kBase + c.from);
    if (c.want.empty()) {
      EXPECT_FALSE(next.output.starts_with(kBase)) << next.output;
    } else {
      EXPECT_NE(next.output.find(c.want), std::string::npos) << next.output;
    }
  }
  auto count = snmp("snmpget", kBase + ".100.0.0");
  EXPECT_NE(count.output.find("INTEGER: 20000"), std::string::npos) << count.output;
  // 30 steps from the middle of a column, which snmpd asks one after another.
  auto bulk = snmp("snmpbulkget", "-Cn0 -Cr30 " + kBase + ".100.2.10000");
  auto rows = parseWalk(bulk.output);
  ASSERT_EQ(rows.size(), 30u) << bulk.output;
  EXPECT_EQ(rows.back(),
            std::make_pair(kBase + ".100.2.10030", std::string("STRING: \"node-20060\"")));
  // About 20 ms a step here, where each step once read every row three times over (half a
  // second and more at this size).
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST_F(MibhostTest, ARetransmittedSlowRequestIsAnsweredOnce) {
  startDatabase();
  Snmpd snmpd;
  auto mibhost = startMibhost();
  waitRegistered();
  // snmpd resends a request it has no answer for after a second, with the same ids.
  mustSh("echo slow > /mnt/netprobe-state");
  auto walk = snmp("snmpwalk", kBase);
  ASSERT_EQ(walk.status, 0) << walk.output;
  EXPECT_EQ(oidsOf(parseWalk(walk.output)), expectedWalk(3, {{2, 1}, {2, 2}, {2, 3}, {3, 1}}));
  EXPECT_EQ(value(parseWalk(walk.output), ".4.0"), "INTEGER: 1");
  std::string text = readFile(log());
  EXPECT_EQ(countOf(text, "  -> Returning system metric for index 4"), 1u) << text;
  EXPECT_EQ(countOf(text, "lost connection"), 0u);
}

TEST_F(MibhostTest, ASessionThatSnmpdGaveUpOnIsOpenedAgainAtOnce) {
  Snmpd snmpd;
  auto mibhost = startMibhost();
  waitRegistered();
  // snmpd drops a sub-agent that leaves a request unanswered past its retries (about 6 s)
  // by closing the connection. The requests queued behind the stalled one went with it:
  // the re-open after the reconnect (5 s later) must not wait for them.
  mustSh("echo stall > /mnt/netprobe-state");
  std::vector<std::unique_ptr<Process>> queued;
  for (int i = 0; i < 3; ++i) queued.push_back(snmpgetInBackground(kBase + ".4.0"));
  auto stalled = snmp("snmpget", kBase + ".4.0");
  ASSERT_TRUE(waitForText(log(), "lost connection - try to re-connect ...", 5s));
  mustSh("echo active > /mnt/netprobe-state");
  ASSERT_TRUE(waitForText(log(), "successful re-connected", 9s)) << readFile(log());
  auto got = parseWalk(snmp("snmpget", kBase + ".10.0").output);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, "STRING: \"1.2.0\"");
  EXPECT_EQ(countOf(readFile(log()), "  -> Returning system metric for index 4"), 1u);
}

}  // namespace

// The options: help and version end at once; -check reports the host without touching snmpd
// or the database, and the fixed values a start would use.
TEST_F(MibhostTest, OptionsAndCheck) {
  const std::string bin = std::string(MIBHOST_BIN);
  struct Case {
    const char* args;
    int status;
    std::vector<std::string> want;
  };
  const Case bare[] = {
      {"-h", 0, {"Usage: mibhost", "/var/agentx/master", "/var/run/postgresql"}},
      {"-help", 0, {"Usage: mibhost"}},
      {"-version", 0, {"mibhost 1.0.0\n"}},
      {"-chekc", 2, {"mibhost: unknown option \"-chekc\"", "Usage: mibhost"}},
      {"-check -h", 0, {"Usage: mibhost"}},
      {"-check stray", 2, {"mibhost: unexpected argument \"stray\"", "Usage: mibhost"}},
      {"-check",
       1,
       {"AgentX socket /var/agentx/master: No such file or directory",
        "PostgreSQL socket directory /var/run/postgresql", "2 problems found\n"}},
  };
  auto run = [&](const Case& c) {
    SCOPED_TRACE(c.args);
    auto r = sh("PATH=/mnt/bin:$PATH " + bin + " " + c.args);
    EXPECT_EQ(r.status, c.status) << r.output;
    for (const auto& w : c.want)
      EXPECT_NE(r.output.find(w), std::string::npos) << w << "\n" << r.output;
    EXPECT_EQ(r.output.find("Starting Mibhost"), std::string::npos);
  };
  for (const auto& c : bare) run(c);

  Snmpd snmpd;
  startDatabase();
  run({"-check", 0, {"agentx socket = /var/agentx/master\n", "no problems found\n"}});
  // Nothing was registered with snmpd by the check.
  auto got = parseWalk(snmp("snmpget", kBase + ".10.0").output);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, "No Such Object available on this agent at this OID");
}

// Takes the notify socket's new messages into `seen` until one starting with `prefix` is there.
bool waitForPrefix(NotifySocket& notify, const std::string& prefix,
                   std::chrono::milliseconds timeout, std::vector<std::string>& seen) {
  return waitUntil(
      [&] {
        for (auto& m : notify.take()) seen.push_back(m);
        return std::any_of(seen.begin(), seen.end(),
                           [&](const std::string& m) { return m.starts_with(prefix); });
      },
      timeout);
}

std::size_t countMessages(const std::vector<std::string>& seen, const std::string& text) {
  return static_cast<std::size_t>(std::count(seen.begin(), seen.end(), text));
}

// Under systemd: READY at once (nothing waits on snmpd), the status while waiting for it and
// once registered, watchdog pings from the idle client, the count of answered requests, no pings
// while a request hangs, and STOPPING at shutdown.
TEST_F(MibhostTest, TellsSystemdItsState) {
  NotifySocket notify;
  ASSERT_TRUE(notify.ok());
  auto mibhost = startMibhost("mibhost", {notify.env()});
  std::vector<std::string> seen;
  ASSERT_TRUE(waitForPrefix(
      notify, "STATUS=not registered with snmpd (dial unix /var/agentx/master: ", 10s, seen));
  EXPECT_EQ(seen.at(0), "STATUS=connecting to snmpd on /var/agentx/master");
  EXPECT_EQ(seen.at(1), "READY=1");
  EXPECT_EQ(countMessages(seen, "WATCHDOG=1"), 1u);

  Snmpd snmpd;
  seen.clear();
  ASSERT_TRUE(waitForPrefix(
      notify, "STATUS=registered with snmpd on /var/agentx/master; 0 requests answered", 20s, seen))
      << readFile(log());
  EXPECT_EQ(countMessages(seen, "READY=1"), 0u);
  // Idle, the client still pings about once a second.
  std::this_thread::sleep_for(3500ms);
  seen = notify.take();
  EXPECT_GE(countMessages(seen, "WATCHDOG=1"), 2u)
      << ::testing::PrintToString(seen) << readFile(log());
  EXPECT_LE(countMessages(seen, "WATCHDOG=1"), 5u);

  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(parseWalk(snmp("snmpget", kBase + ".10.0").output).size(), 1u);
  seen.clear();
  ASSERT_TRUE(waitForPrefix(
      notify, "STATUS=registered with snmpd on /var/agentx/master; 3 requests answered", 3s, seen));

  // A lost connection shows until the session is open again.
  snmpd.stop();
  ASSERT_TRUE(waitForPrefix(notify,
                            "STATUS=connection to snmpd on /var/agentx/master lost, "
                            "reconnecting; 3 requests answered",
                            5s, seen));
  snmpd.start();
  ASSERT_TRUE(waitForPrefix(notify,
                            "STATUS=registered with snmpd on /var/agentx/master; 3 requests "
                            "answered, 1 reconnects",
                            20s, seen))
      << readFile(log());

  // A probe that never ends holds the client: the pings stop.
  writeFile("/mnt/netprobe-state", "hang\n");
  auto stuck = snmpgetInBackground(kBase + ".4.0");
  ASSERT_TRUE(waitUntil([] { return sh("pgrep -f 'sleep 1000'").status == 0; }, 10s));
  (void)notify.take();
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(countMessages(notify.take(), "WATCHDOG=1"), 0u);

  mibhost->signal(SIGTERM);
  ASSERT_EQ(mibhost->wait(10s), 0);
  seen = notify.take();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "STOPPING=1"), seen.end());
}
