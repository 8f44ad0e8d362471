// Prints the mean cost in milliseconds of the work a GET is bound to do, without any SNMP:
//   mibhost_floor pg N     N times: connect to fieldbook, run the asset statement, disconnect
//   mibhost_floor bash N   N times: bash -c with the uptime command, output captured
#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mibhost/asset_store.h"
#include "mibhost/probes.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: mibhost_floor pg|bash N\n");
    return 2;
  }
  std::string mode = argv[1];
  int n = std::atoi(argv[2]);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    if (mode == "pg") {
      PGconn* conn = PQconnectdb(mibhost::kConnectionString);
      if (PQstatus(conn) != CONNECTION_OK) {
        std::fprintf(stderr, "%s", PQerrorMessage(conn));
        PQfinish(conn);
        return 1;
      }
      PGresult* res = PQexec(conn, mibhost::assetStatement().c_str());
      if (PQresultStatus(res) != PGRES_TUPLES_OK) {
        std::fprintf(stderr, "%s", PQerrorMessage(conn));
        return 1;
      }
      PQclear(res);
      PQfinish(conn);
    } else {
      (void)mibhost::runCommand({"bash", "-c", mibhost::kUptimeCommand});
    }
  }
  std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  std::printf("%.2f\n", took.count() / n);
}
