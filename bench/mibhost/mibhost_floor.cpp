// Prints the cost in milliseconds of the work that requests are bound to do, without any
// SNMP, written as plainly as the work allows (libpq and posix_spawn, nothing else):
//   mibhost_floor pg N     N times: connect to fieldbook, run the asset statement, disconnect;
//                          prints the median
//   mibhost_floor bash N   N times: bash -c with the uptime command, output captured; prints
//                          the median
//   mibhost_floor walk [FIRST END]
//                          the work of a full walk of the current tables (or of its GETNEXTs
//                          FIRST to END - 1), one GETNEXT after another, each statement on a
//                          connection of its own: the probe child of each host value; the
//                          count; for each asset value the page of the rows after the one
//                          before (at a column's end also the empty page, then the next
//                          column's first); for each alert value the asset's row and the page
//                          of its alerts from the one before (at an asset's last alert also the
//                          empty page and the search for the next asset with alerts); and the
//                          final GETNEXT that finds nothing. Prints the milliseconds, the
//                          number of GETNEXTs and the CPU seconds of the process.
//   mibhost_floor plan PARTS
//                          the walk cut into PARTS runs of GETNEXTs, with the snmpwalk that
//                          sends each run's GETNEXTs
#include <fcntl.h>
#include <libpq-fe.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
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

// One GETNEXT of a walk: the OID it finds (empty for the final one, which finds none) and the
// work it is bound to do.
struct Step {
  std::string oid;
  std::function<void()> work;
};

// The GETNEXTs of a full walk of the current tables, in order. The tables' shape (the assets,
// and the alert count of each asset row that has alerts) is read here, before any clock runs.
std::vector<Step> walkSteps() {
  static const char* const commands[] = {mibhost::kUptimeCommand,   mibhost::kRootDiskCommand,
                                         mibhost::kMemUsedCommand,  nullptr,
                                         mibhost::kMemTotalCommand, mibhost::kMemAvailableCommand,
                                         mibhost::kLoadCommand,     mibhost::kProcessesCommand};
  const std::size_t assets = query(mibhost::assetCountStatement()).size();
  std::vector<std::pair<std::size_t, std::size_t>> alertRows;  // asset row, its alerts
  if (auto alerts = mibhost::loadAllAlerts()) {
    for (const auto& a : *alerts) {
      const auto row = static_cast<std::size_t>(a.assetRowIndex);
      if (alertRows.empty() || alertRows.back().first != row) alertRows.emplace_back(row, 0);
      ++alertRows.back().second;
    }
  }
  const std::string base = ".1.3.6.1.4.1.58213.1";
  auto oid = [&](std::initializer_list<std::size_t> tail) {
    std::string out = base;
    for (auto s : tail) out += "." + std::to_string(s);
    return out;
  };
  std::vector<Step> steps;
  for (std::size_t metric = 1; metric <= 10; ++metric) {
    std::function<void()> work = [] {};
    if (metric == 4) {
      work = [] { run({"systemctl", "is-active", "netprobe"}); };
    } else if (metric <= 8) {
      work = [c = commands[metric - 1]] { run({"bash", "-c", c}); };
    } else if (metric == 9) {
      work = [] {
        utsname u;
        uname(&u);
      };
    }
    steps.push_back({oid({metric, 0}), work});
  }
  steps.push_back({oid({100, 0, 0}), [] { query(mibhost::assetCountStatement()); }});
  for (std::size_t column = 1; column <= 7; ++column) {
    for (std::size_t row = 1; row <= assets; ++row) {
      steps.push_back({oid({100, column, row}), [=] {
                         if (row == 1 && column > 1) assetPage(assets);  // the column before ends
                         assetPage(row - 1);
                       }});
    }
  }
  // Past the last asset column (or the last alert of an asset), the search for the next asset
  // row with alerts.
  auto nextAlertRow = [=](std::size_t i) {
    if (i == 0) {
      if (assets > 0) assetPage(assets);  // the end of the last column
      query(mibhost::alertAssetRowsStatement(), {"0", "1"});
    } else {
      alertPage(alertRows[i - 1].first, alertRows[i - 1].second);  // past its last alert
      query(mibhost::alertAssetRowsStatement(), {std::to_string(alertRows[i - 1].first), "1"});
    }
  };
  for (std::size_t i = 0; i < alertRows.size(); ++i) {
    const auto [row, count] = alertRows[i];
    for (std::size_t alert = 1; alert <= count; ++alert) {
      // Each column, the first too, reads the alerts from this one on.
      for (std::size_t column = 1; column <= 4; ++column) {
        steps.push_back({oid({100, 8, row, alert, column}), [=, row = row] {
                           if (alert == 1 && column == 1) nextAlertRow(i);
                           alertPage(row, alert - 1);
                         }});
      }
    }
  }
  // The final GETNEXT: past the last alert, and no asset with alerts after it.
  steps.push_back({"", [=] { nextAlertRow(alertRows.size()); }});
  return steps;
}

// Runs steps [first, last) of the walk; prints the milliseconds they took, their number and
// the CPU seconds of the process and its children.
void walk(std::size_t first, std::size_t last) {
  auto steps = walkSteps();
  last = std::min(last, steps.size());
  auto start = std::chrono::steady_clock::now();
  for (std::size_t i = first; i < last; ++i) steps[i].work();
  std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  double cpu = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    getrusage(who, &u);
    cpu += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
  std::printf("%.1f %zu %.3f\n", took.count(), last > first ? last - first : 0, cpu);
}

// The walk cut into `parts` runs of GETNEXTs, one line each: its first and end step, and the
// start and end OIDs of an snmpwalk that sends the same GETNEXTs (snmpwalk -CE END START: the
// first GETNEXT is of START, the last one finds END, which it does not print).
void plan(std::size_t parts) {
  auto steps = walkSteps();
  const std::size_t n = steps.size();
  parts = std::max<std::size_t>(1, std::min(parts, n));
  const std::string base = ".1.3.6.1.4.1.58213.1";
  for (std::size_t p = 0; p < parts; ++p) {
    const std::size_t first = p * n / parts, last = (p + 1) * n / parts;
    const std::string& from = first == 0 ? base : steps[first - 1].oid;
    // The final GETNEXT finds what follows the subtree.
    const std::string to = last == n ? ".1.3.6.1.4.1.58213.2" : steps[last - 1].oid;
    std::printf("%zu %zu %s %s\n", first, last, from.c_str(), to.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc >= 2 ? argv[1] : "";
  if (mode == "walk" && (argc == 2 || argc == 4)) {
    walk(argc == 4 ? std::stoul(argv[2]) : 0, argc == 4 ? std::stoul(argv[3]) : SIZE_MAX);
    return 0;
  }
  if (mode == "plan" && argc == 3) {
    plan(std::stoul(argv[2]));
    return 0;
  }
  if (argc != 3 || (mode != "pg" && mode != "bash")) {
    std::fprintf(stderr, "usage: mibhost_floor pg|bash N | walk [FIRST END] | plan PARTS\n");
    return 2;
  }
  const int n = std::max(1, std::atoi(argv[2]));
  std::vector<double> took;
  for (int i = 0; i < n; ++i) {
    auto start = std::chrono::steady_clock::now();
    if (mode == "pg")
      query(mibhost::assetStatement());
    else
      run({"bash", "-c", mibhost::kUptimeCommand});
    took.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  // The median: one slow round of the machine does not decide the figure.
  std::sort(took.begin(), took.end());
  const double median = n % 2 == 1 ? took[n / 2] : (took[n / 2 - 1] + took[n / 2]) / 2;
  std::printf("%.2f\n", median);
}
