// Prints the mean cost in milliseconds of the work that requests are bound to do, without any
// SNMP, written as plainly as the work allows (libpq and posix_spawn, nothing else):
//   mibhost_floor pg N     N times: connect to fieldbook, run the asset statement, disconnect
//   mibhost_floor bash N   N times: bash -c with the uptime command, output captured
//   mibhost_floor walk     the work of a full walk of the current tables, one GETNEXT after
//                          another: for each, the asset statement twice and the all-alerts
//                          statement once (each on a connection of its own), then what GET
//                          of the chosen value costs (a probe child, or the asset statement
//                          and for alerts the single-asset alert statement); and the final
//                          GETNEXT that finds nothing. Prints the total in milliseconds and
//                          the number of values.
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

// Connects, runs one statement (with at most one parameter), disconnects; the rows' first
// column, or exits on any failure.
std::vector<std::string> query(const std::string& sql, const char* param = nullptr) {
  PGconn* conn = PQconnectdb(mibhost::kConnectionString);
  if (PQstatus(conn) != CONNECTION_OK) {
    std::fprintf(stderr, "%s", PQerrorMessage(conn));
    std::exit(1);
  }
  PGresult* res =
      PQexecParams(conn, sql.c_str(), param ? 1 : 0, nullptr, &param, nullptr, nullptr, 0);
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

void candidates() {
  query(mibhost::assetStatement());
  query(mibhost::assetStatement());
  query(mibhost::allAlertsStatement());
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
  auto start = std::chrono::steady_clock::now();
  int values = 0;
  for (int metric = 1; metric <= 10; ++metric, ++values) {
    candidates();
    if (metric == 4) {
      run({"systemctl", "is-active", "netprobe"});
    } else if (metric <= 8) {
      run({"bash", "-c", commands[metric - 1]});
    } else if (metric == 9) {
      utsname u;
      uname(&u);
    }
  }
  candidates();  // the asset count
  query(mibhost::assetStatement());
  ++values;
  auto assetIds = query(mibhost::assetStatement());
  for (int column = 1; column <= 7; ++column) {
    for (std::size_t row = 0; row < assetIds.size(); ++row, ++values) {
      candidates();
      query(mibhost::assetStatement());
    }
  }
  // Alerts by asset, four columns each: GET loads the assets, then that asset's alerts.
  auto alertAssets = query(mibhost::allAlertsStatement());
  for (const auto& assetId : alertAssets) {
    for (int column = 1; column <= 4; ++column, ++values) {
      candidates();
      query(mibhost::assetStatement());
      query(mibhost::assetAlertsStatement(), assetId.c_str());
    }
  }
  candidates();  // endOfMibView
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
