// Prints the mean cost in milliseconds of the work that requests are bound to do, without any
// SNMP, written as plainly as the work allows (libpq and posix_spawn, nothing else):
//   mibhost_floor pg N     N times: connect to fieldbook, run the asset statement, disconnect
//   mibhost_floor bash N   N times: bash -c with the uptime command, output captured
//   mibhost_floor walk     the work of a full walk of the current tables, one GETNEXT after
//                          another, each statement on a connection of its own: the probe
//                          child of each host value; the count; for each asset value the
//                          page of the rows after the one before (at a column's end also the
//                          empty page, then the next column's first); for each alert value
//                          the asset's row and the page of its alerts from the one before (at
//                          an asset's last alert also the empty page and the search for the
//                          next asset with alerts); and the final GETNEXT that finds nothing.
//                          Prints the total in milliseconds and the number of values.
#include <fcntl.h>
#include <libpq-fe.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mibhost/asset_store.h"
#include "mibhost/probes.h"

extern char** environ;

namespace {

// Connects, runs one statement, disconnects; the rows' first column, or exits on any failure.
std::vector<std::string> query(const std::string& sql, std::vector<std::string> params = {}) {
  PGconn* conn = PQconnectdb(mibhost::kConnectionString);
  if (PQstatus(conn) != CONNECTION_OK) {
    std::fprintf(stderr, "%s", PQerrorMessage(conn));
    std::exit(1);
  }
  std::vector<const char*> values;
  for (const auto& p : params) values.push_back(p.c_str());
  PGresult* res = PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr,
                               values.data(), nullptr, nullptr, 0);
  if (PQresultStatus(res) != PGRES_TUPLES_OK) {
    std::fprintf(stderr, "%s", PQerrorMessage(conn));
    std::exit(1);
  }
  std::vector<std::string> first;
  for (int i = 0; i < PQntuples(res); ++i) first.emplace_back(PQgetvalue(res, i, 0));
  PQclear(res);
  PQfinish(conn);
  return first;
}

// Runs a command with its output captured whole, as a probe does.
void run(std::vector<const char*> argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) std::exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  argv.push_back(nullptr);
  pid_t pid;
  int failed =
      posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (failed == 0) {
    char buf[4096];
    while (read(fds[0], buf, sizeof buf) > 0) {
    }
    waitpid(pid, nullptr, 0);
  }
  close(fds[0]);
}

// The page of assets after position `after`, as GETNEXT reads it.
std::vector<std::string> assetPage(std::size_t after) {
  return query(mibhost::assetPageStatement(), {std::to_string(after), "8"});
}

// The asset at `row` and its open alerts after alert position `after`.
std::vector<std::string> alertPage(std::size_t row, std::size_t after) {
  auto asset = query(mibhost::assetPageStatement(), {std::to_string(row - 1), "1"});
  return query(mibhost::assetAlertPageStatement(), {asset.at(0), std::to_string(after), "8"});
}

void walk() {
  using mibhost::kUptimeCommand;
  const char* commands[] = {kUptimeCommand,
                            mibhost::kRootDiskCommand,
                            mibhost::kMemUsedCommand,
                            nullptr,
                            mibhost::kMemTotalCommand,
                            mibhost::kMemAvailableCommand,
                            mibhost::kLoadCommand,
                            mibhost::kProcessesCommand};
  // The tables' shape, read before the clock starts: the assets, and the alert count of
  // each asset row that has alerts.
  const std::size_t assets = query(mibhost::assetCountStatement()).size();
  std::vector<std::pair<std::size_t, std::size_t>> alertRows;  // asset row, its alerts
  if (auto alerts = mibhost::loadAllAlerts()) {
    for (const auto& a : *alerts) {
      const auto row = static_cast<std::size_t>(a.assetRowIndex);
      if (alertRows.empty() || alertRows.back().first != row) alertRows.emplace_back(row, 0);
      ++alertRows.back().second;
    }
  }
  auto start = std::chrono::steady_clock::now();
  int values = 0;
  for (int metric = 1; metric <= 10; ++metric, ++values) {
    if (metric == 4) {
      run({"systemctl", "is-active", "netprobe"});
    } else if (metric <= 8) {
      run({"bash", "-c", commands[metric - 1]});
    } else if (metric == 9) {
      utsname u;
      uname(&u);
    }
  }
  query(mibhost::assetCountStatement());  // the asset count
  ++values;
  for (int column = 1; column <= 7; ++column) {
    for (std::size_t row = 1; row <= assets; ++row, ++values) {
      if (row == 1 && column > 1) assetPage(assets);  // the end of the column before
      assetPage(row - 1);
    }
  }
  if (assets > 0) assetPage(assets);  // the end of the last column
  for (std::size_t i = 0; i < alertRows.size(); ++i) {
    const auto [row, count] = alertRows[i];
    if (i == 0) {
      query(mibhost::alertAssetRowsStatement(), {"0", "1"});
    } else {
      alertPage(alertRows[i - 1].first, alertRows[i - 1].second);  // past its last alert
      query(mibhost::alertAssetRowsStatement(), {std::to_string(alertRows[i - 1].first), "1"});
    }
    for (std::size_t alert = 1; alert <= count; ++alert) {
      // Each column, the first too, reads the alerts from this one on.
      for (int column = 1; column <= 4; ++column, ++values) alertPage(row, alert - 1);
    }
  }
  // The final GETNEXT: past the last alert, and no asset with alerts after it.
  if (!alertRows.empty()) {
    alertPage(alertRows.back().first, alertRows.back().second);
    query(mibhost::alertAssetRowsStatement(), {std::to_string(alertRows.back().first), "1"});
  } else {
    query(mibhost::alertAssetRowsStatement(), {"0", "1"});
  }
  std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  std::printf("%.1f %d\n", took.count(), values);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc >= 2 ? argv[1] : "";
  if (mode == "walk") {
    walk();
    return 0;
  }
  if (argc != 3 || (mode != "pg" && mode != "bash")) {
    std::fprintf(stderr, "usage: mibhost_floor pg|bash N | walk\n");
    return 2;
  }
  int n = std::atoi(argv[2]);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    if (mode == "pg")
      query(mibhost::assetStatement());
    else
      run({"bash", "-c", mibhost::kUptimeCommand});
  }
  std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  std::printf("%.2f\n", took.count() / n);
}
