/*
 * Runs statements through libpq and turns their failures into errors. exec sends a one-shot
 * parameterised statement and waits for its whole result. PreparedStatement prepares its statement
 * on its first run under a name unique in the process, then sends each run asynchronously and
 * gathers the results through finish. queryCount is built on exec. Every failure goes through
 * resultError, which prefers the server's diagnostic fields, falls back to libpq's message text,
 * and marks the error as a lost connection when the connection's status is bad.
 */
#include "rowferry/pg_query.h"

#include <libpq-fe.h>

#include <cstdlib>

#include "common/log_line.h"

namespace rowferry {

using common::oneLine;

namespace {

// The connection's status is checked first, so a lost connection never takes the structured form.
// For example, severity "ERROR", primary "x" and state "23505" give "ERROR: x (SQLSTATE 23505)".
Error resultError(PGconn* conn, PGresult* r) {
  auto kind = PQstatus(conn) == CONNECTION_BAD ? DbErrorKind::ConnectionClosed : DbErrorKind::Other;
  const char* primary = r != nullptr ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  const char* state = r != nullptr ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  const char* severity = r != nullptr ? PQresultErrorField(r, PG_DIAG_SEVERITY) : nullptr;
  // The structured form needs both the primary message and the SQLSTATE. A missing severity reads
  // as "ERROR".
  if (primary != nullptr && state != nullptr && kind == DbErrorKind::Other)
    return Error(kind,
                 std::string(severity != nullptr ? severity : "ERROR") + ": " + primary +
                     " (SQLSTATE " + state + ")",
                 state);
  // With no result (a failed send), or a result without a message, the connection's own message is
  // used instead. The SQLSTATE stays empty when none was reported.
  std::string text = r != nullptr ? PQresultErrorMessage(r) : "";
  if (text.empty()) text = PQerrorMessage(conn);
  return Error(kind, oneLine(text), state != nullptr ? state : "");
}

// Reads a sent statement's results to the end, as PQexec does: the result, or the first
// error. None at all when the connection failed before any came.
PgResult finish(PGconn* conn) {
  PgResult kept(nullptr);
  // The connection takes no new command until PQgetResult has returned null, so the loop drains
  // every result. After a fatal error is kept, later results are cleared so that the first error
  // wins; otherwise each result replaces the one before.
  while (PGresult* next = PQgetResult(conn)) {
    if (kept.get() != nullptr && PQresultStatus(kept.get()) == PGRES_FATAL_ERROR)
      PQclear(next);
    else
      kept = PgResult(next);
  }
  // Null when no result came at all; PQresultStatus reads a null result as PGRES_FATAL_ERROR.
  return kept;
}

}  // namespace

int PgResult::rows() const {
  return PQntuples(r_.get());
}
int PgResult::columns() const {
  return PQnfields(r_.get());
}
bool PgResult::isNull(int row, int col) const {
  return PQgetisnull(r_.get(), row, col) != 0;
}
// The length comes from PQgetlength rather than a terminator. A NULL reads as empty text, so
// callers check isNull first.
std::string PgResult::text(int row, int col) const {
  return std::string(PQgetvalue(r_.get(), row, col),
                     static_cast<std::size_t>(PQgetlength(r_.get(), row, col)));
}
unsigned PgResult::columnType(int col) const {
  return PQftype(r_.get(), col);
}

// libpq hands back no connection object only when it could not allocate one.
std::string connectionErrorText(PGconn* conn) {
  return conn != nullptr ? oneLine(PQerrorMessage(conn)) : "out of memory";
}

std::expected<PgResult, Error> exec(const DbConn& conn, const std::string& sql,
                                    const std::vector<Param>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  // A Param without a value becomes a null pointer, which libpq sends as SQL NULL. The pointers
  // point into `params`, which outlives this synchronous call.
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  // With no type array, the server infers each parameter's type; text format is used both ways.
  PgResult r(PQexecParams(conn.get(), sql.c_str(), static_cast<int>(values.size()), nullptr,
                          values.data(), nullptr, nullptr, 0));
  // A null result (no memory) has status PGRES_FATAL_ERROR and so takes the error path.
  auto status = PQresultStatus(r.get());
  if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) return r;
  return std::unexpected(resultError(conn.get(), r.get()));
}

PreparedStatement::PreparedStatement(const DbConn& conn, std::string sql, int paramCount)
    : conn_(conn), sql_(std::move(sql)), paramCount_(paramCount) {
  // Each construction takes the next number, giving "rowferry_1", "rowferry_2" and so on, so two
  // statements on one connection never share a name.
  static unsigned long serial = 0;
  name_ = "rowferry_" + std::to_string(++serial);
}

PreparedStatement::~PreparedStatement() {
  // The DEALLOCATE result is wrapped in a temporary so that it is freed at once. Its outcome is
  // ignored.
  if (prepared_ && PQstatus(conn_.get()) == CONNECTION_OK)
    PgResult(PQexec(conn_.get(), ("DEALLOCATE " + name_).c_str()));
}

std::expected<PgResult, Error> PreparedStatement::run(const std::vector<Param>& params,
                                                      const std::function<void()>& announce) {
  bool announced = false;
  auto announceOnce = [&] {
    if (!announced && announce) announce();
    announced = true;
  };
  if (!prepared_) {
    announceOnce();
    common::Unheld waiting;
    PgResult r(PQprepare(conn_.get(), name_.c_str(), sql_.c_str(), paramCount_, nullptr));
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK)
      return std::unexpected(resultError(conn_.get(), r.get()));
    // prepared_ is set only after the server accepts, so a failed preparation is tried again on
    // the next run.
    prepared_ = true;
  }
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  const bool sent = PQsendQueryPrepared(conn_.get(), name_.c_str(), static_cast<int>(values.size()),
                                        values.data(), nullptr, nullptr, 0) == 1;
  // The lines that announce the statement are made and written while the server runs it, and
  // its notices as they come: no line waits in memory for the result.
  announceOnce();
  common::Unheld waiting;
  // When the send fails there is no result, so the message comes from the connection.
  if (!sent) return std::unexpected(resultError(conn_.get(), nullptr));
  PgResult r = finish(conn_.get());
  auto status = PQresultStatus(r.get());
  if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) return r;
  return std::unexpected(resultError(conn_.get(), r.get()));
}

// Requires exactly one row and one non-NULL column. The text is read in base 10, so "42" gives 42.
std::expected<long long, Error> queryCount(const DbConn& conn, const std::string& sql,
                                           const std::vector<Param>& params) {
  auto r = exec(conn, sql, params);
  if (!r) return std::unexpected(r.error());
  if (r->rows() != 1 || r->columns() != 1 || r->isNull(0, 0))
    return std::unexpected(Error("expected one count, got " + std::to_string(r->rows()) + " rows"));
  return std::strtoll(r->text(0, 0).c_str(), nullptr, 10);
}

}  // namespace rowferry
