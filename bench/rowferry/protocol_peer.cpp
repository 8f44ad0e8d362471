// The statements rowferry sends, with nothing else: per batch (rowferry's cycle) the check
// that both connections still answer, the check that both tables exist, the select of the
// batch's keys with the size of each row, the preparation of the read of its rows, of the
// insert and of the status updates, and the read of the rows a chunk of at most 4 MiB at a
// time; per row one prepared insert on the destination and one prepared status update on the
// source that marks the row only as it was read (its xmin).
//   rowferry_protocol_peer copy <source conninfo> <destination conninfo> <batch size>
//   rowferry_protocol_peer select <conninfo> <query> <repetitions>   (median ms of the query)
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

PGconn* openConnection(const char* conninfo) {
  PGconn* c = PQconnectdb(conninfo);
  if (PQstatus(c) != CONNECTION_OK) {
    std::fprintf(stderr, "connect: %s", PQerrorMessage(c));
    std::exit(1);
  }
  return c;
}

bool ok(PGresult* r) {
  auto s = PQresultStatus(r);
  return s == PGRES_TUPLES_OK || s == PGRES_COMMAND_OK;
}

int copy(const char* srcInfo, const char* dstInfo, int batch) {
  PGconn* src = openConnection(srcInfo);
  PGconn* dst = openConnection(dstInfo);
  const std::string pending =
      "(is_synced IS NULL OR is_synced = 0) AND (is_remote_data IS NULL OR is_remote_data = "
      "false)";
  std::string select =
      "SELECT __key_field, coalesce(octet_length(__c1::text), 0)::bigint + "
      "coalesce(octet_length(__c2::text), 0)::bigint + coalesce(octet_length(__c3::text), "
      "0)::bigint AS __row_bytes FROM (SELECT id AS __key_field, id AS __c1, name AS __c2, "
      "reading AS __c3 FROM bench WHERE " +
      pending + " ORDER BY id LIMIT " + std::to_string(batch) + ") pending ORDER BY __key_field";
  const std::string readRows =
      "SELECT id AS __key_field, xmin AS __row_version, id AS id, name AS name, reading AS "
      "reading FROM bench WHERE id = ANY($1) AND " +
      pending + " ORDER BY id";
  constexpr long long chunkBytes = 4LL << 20;
  long rows = 0;
  auto t0 = std::chrono::steady_clock::now();
  auto prepare = [](PGconn* c, const char* name, const char* sql, int params) {
    PGresult* r = PQprepare(c, name, sql, params, nullptr);
    bool good = ok(r);
    PQclear(r);
    if (!good) std::fprintf(stderr, "prepare %s: %s", name, PQerrorMessage(c));
    return good;
  };
  auto run = [](PGconn* c, const char* name, int n, const char* const* values) {
    PGresult* r = PQexecPrepared(c, name, n, values, nullptr, nullptr, 0);
    bool good = ok(r);
    PQclear(r);
    return good;
  };
  // The same checks, in the same words, that every cycle of rowferry makes.
  auto answers = [](PGconn* c) {
    PGresult* r = PQexec(c, "");
    bool good = PQresultStatus(r) == PGRES_EMPTY_QUERY;
    PQclear(r);
    return good;
  };
  auto exists = [](PGconn* c) {
    const char* values[2] = {"public", "bench"};
    PGresult* r = PQexecParams(c,
                               "SELECT COUNT(*) FROM information_schema.tables \n"
                               "              WHERE table_schema = $1 AND table_name = $2",
                               2, nullptr, values, nullptr, nullptr, 0);
    bool good = ok(r) && PQntuples(r) == 1 && std::string(PQgetvalue(r, 0, 0)) == "1";
    PQclear(r);
    return good;
  };
  for (;;) {
    if (!answers(src) || !answers(dst) || !exists(src) || !exists(dst))
      return std::fprintf(stderr, "checks: %s%s", PQerrorMessage(src), PQerrorMessage(dst)), 1;
    PGresult* r = PQexec(src, select.c_str());
    if (!ok(r)) return std::fprintf(stderr, "select: %s", PQerrorMessage(src)), 1;
    int n = PQntuples(r);
    if (!prepare(src, "rows", readRows.c_str(), 1) ||
        !prepare(dst, "ins",
                 "INSERT INTO bench (id, name, reading, is_remote_data) VALUES ($1, $2, $3, $4)",
                 4) ||
        !prepare(src, "done", "UPDATE bench SET is_synced=1 WHERE id=$1 AND xmin=$2", 2) ||
        !prepare(src, "refused", "UPDATE bench SET is_synced=-1 WHERE id=$1 AND xmin=$2", 2))
      return 1;
    for (int next = 0; next < n;) {
      // The keys are integers: the array needs no quoting.
      std::string keys = "{";
      long long bytes = 0;
      for (; next < n; ++next) {
        long long size = std::atoll(PQgetvalue(r, next, 1));
        if (keys.size() > 1 && bytes + size > chunkBytes) break;
        bytes += size;
        if (keys.size() > 1) keys += ',';
        keys += PQgetvalue(r, next, 0);
      }
      keys += '}';
      const char* array[1] = {keys.c_str()};
      PGresult* chunk = PQexecPrepared(src, "rows", 1, array, nullptr, nullptr, 0);
      if (!ok(chunk)) return std::fprintf(stderr, "rows: %s", PQerrorMessage(src)), 1;
      for (int i = 0; i < PQntuples(chunk); ++i) {
        const char* values[4] = {PQgetvalue(chunk, i, 2), PQgetvalue(chunk, i, 3),
                                 PQgetvalue(chunk, i, 4), "true"};
        bool inserted = run(dst, "ins", 4, values);
        const char* match[2] = {PQgetvalue(chunk, i, 0), PQgetvalue(chunk, i, 1)};
        run(src, inserted ? "done" : "refused", 2, match);
        ++rows;
      }
      PQclear(chunk);
    }
    PQclear(r);
    PQclear(PQexec(src, "DEALLOCATE rows"));
    PQclear(PQexec(dst, "DEALLOCATE ins"));
    PQclear(PQexec(src, "DEALLOCATE done"));
    PQclear(PQexec(src, "DEALLOCATE refused"));
    if (n == 0) break;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%ld %.3f\n", rows, secs);
  PQfinish(src);
  PQfinish(dst);
  return 0;
}

int selectTime(const char* info, const char* query, int reps) {
  PGconn* c = openConnection(info);
  std::vector<double> ms;
  for (int i = 0; i < reps; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    PGresult* r = PQexec(c, query);
    if (!ok(r)) return std::fprintf(stderr, "select: %s", PQerrorMessage(c)), 1;
    PQclear(r);
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%.3f\n", ms[ms.size() / 2]);
  PQfinish(c);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "copy" && argc == 5) return copy(argv[2], argv[3], std::atoi(argv[4]));
  if (mode == "select" && argc == 5) return selectTime(argv[2], argv[3], std::atoi(argv[4]));
  std::fprintf(stderr, "usage: %s copy SRC DST BATCH | select CONNINFO QUERY REPS\n", argv[0]);
  return 2;
}
