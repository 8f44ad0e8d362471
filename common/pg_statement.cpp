#include "common/pg_statement.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "common/log_line.h"

namespace common {
namespace {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// A server answers a cancel at once unless it is itself stuck; past this a statement whose
// deadline has passed is given up without the answer.
constexpr std::chrono::seconds kCancelGrace{5};

PgWaitResult pollReady(int fd, short events, Deadline deadline) {
  for (;;) {
    int timeoutMs = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      timeoutMs = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    pollfd p{.fd = fd, .events = events, .revents = 0};
    int n = ::poll(&p, 1, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    return n == 0 ? PgWaitResult::TimedOut : PgWaitResult::Ready;
  }
}

Deadline deadlineFor(const PgStatementOptions& o) {
  if (!o.timeout) return std::nullopt;
  return Clock::now() + *o.timeout;
}

// The error of a failed statement; `r` is its error result, if any came.
Error statementError(PGconn* conn, const PGresult* r, PgErrorText wording) {
  auto kind = PQstatus(conn) == CONNECTION_BAD ? PgErrorKind::ConnectionClosed : PgErrorKind::Other;
  const char* state = r != nullptr ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  std::string code = state != nullptr ? state : "";
  if (wording == PgErrorText::Connection) return Error(kind, oneLine(PQerrorMessage(conn)), code);
  const char* primary = r != nullptr ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  const char* severity = r != nullptr ? PQresultErrorField(r, PG_DIAG_SEVERITY) : nullptr;
  if (primary != nullptr && state != nullptr && kind == PgErrorKind::Other)
    return Error(kind,
                 std::string(severity != nullptr ? severity : "ERROR") + ": " + primary +
                     " (SQLSTATE " + state + ")",
                 code);
  std::string text = r != nullptr ? PQresultErrorMessage(r) : "";
  if (text.empty()) text = PQerrorMessage(conn);
  return Error(kind, oneLine(text), code);
}

bool succeeded(const PgResult& r) {
  auto status = PQresultStatus(r.get());
  return status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK || status == PGRES_EMPTY_QUERY;
}

// Asks the server to cancel the connection's running statement. PQcancel waits until the
// server has taken the request.
void cancelOnServer(PGconn* conn) {
  if (PGcancel* cancel = PQgetCancel(conn)) {
    char why[256];
    (void)PQcancel(cancel, why, sizeof why);
    PQfreeCancel(cancel);
  }
}

Error timedOut(const PgStatementOptions& o, std::string code) {
  std::string limit = o.timeout ? std::to_string(o.timeout->count()) + " ms" : "its deadline";
  return Error(PgErrorKind::TimedOut, "statement cancelled: no answer within " + limit,
               std::move(code));
}

// Waits for the answer to what was sent on `conn` and reads it to the end, as PQexec does:
// the result, or the first error. Past the deadline the statement is cancelled and its
// answer read for a little longer, so that the connection is left ready.
std::expected<PgResult, Error> awaitResult(PGconn* conn, Deadline deadline,
                                           const PgStatementOptions& o) {
  Unheld waiting;  // no held log line waits in memory for the server
  const PgWait& wait = o.wait ? o.wait : PgWait(pollReady);
  bool cancelled = false;
  PgResult kept;
  for (;;) {
    while (PQisBusy(conn) != 0) {
      const int fd = PQsocket(conn);
      if (fd < 0) return std::unexpected(statementError(conn, nullptr, o.errorText));
      switch (wait(fd, POLLIN, deadline)) {
        case PgWaitResult::Ready:
          break;
        case PgWaitResult::Interrupted:
          cancelOnServer(conn);
          return std::unexpected(Error(PgErrorKind::Interrupted, "statement cancelled"));
        case PgWaitResult::TimedOut:
          if (cancelled) return std::unexpected(timedOut(o, ""));
          cancelOnServer(conn);
          cancelled = true;
          deadline = Clock::now() + kCancelGrace;
          continue;
      }
      // A failure here is the connection's; the blocking PQgetResult would report the same
      // message in an error result.
      if (PQconsumeInput(conn) == 0)
        return std::unexpected(statementError(conn, nullptr, o.errorText));
    }
    PGresult* next = PQgetResult(conn);
    if (next == nullptr) break;
    if (kept && PQresultStatus(kept.get()) == PGRES_FATAL_ERROR)
      PQclear(next);
    else
      kept = PgResult(next);
  }
  // A statement that completed just as it was cancelled has done its work: that is its answer.
  if (succeeded(kept)) return kept;
  Error e = statementError(conn, kept.get(), o.errorText);
  if (cancelled) return std::unexpected(timedOut(o, e.code));
  return std::unexpected(std::move(e));
}

std::vector<const char*> paramValues(const std::vector<PgParam>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  return values;
}

}  // namespace

std::expected<PgResult, Error> runStatement(PGconn* conn, const std::string& sql,
                                            const std::vector<PgParam>& params,
                                            const PgStatementOptions& options) {
  const Deadline deadline = deadlineFor(options);
  auto values = paramValues(params);
  if (PQsendQueryParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                        nullptr, nullptr, 0) == 0)
    return std::unexpected(statementError(conn, nullptr, options.errorText));
  return awaitResult(conn, deadline, options);
}

std::expected<PgResult, Error> runSimpleQuery(PGconn* conn, const std::string& sql,
                                              const PgStatementOptions& options) {
  const Deadline deadline = deadlineFor(options);
  if (PQsendQuery(conn, sql.c_str()) == 0)
    return std::unexpected(statementError(conn, nullptr, options.errorText));
  return awaitResult(conn, deadline, options);
}

PreparedStatement::PreparedStatement(PGconn* conn, std::string_view namePrefix, std::string sql,
                                     int paramCount, PgStatementOptions options)
    : conn_(conn), sql_(std::move(sql)), paramCount_(paramCount), options_(std::move(options)) {
  static std::atomic<unsigned long> serial = 0;
  name_ = std::string(namePrefix) + "_" + std::to_string(++serial);
}

PreparedStatement::~PreparedStatement() {
  if (prepared_ && PQstatus(conn_) == CONNECTION_OK)
    (void)runSimpleQuery(conn_, "DEALLOCATE " + name_, options_);
}

bool PreparedStatement::sendRun(const std::vector<PgParam>& params) {
  auto values = paramValues(params);
  return PQsendQueryPrepared(conn_, name_.c_str(), static_cast<int>(values.size()), values.data(),
                             nullptr, nullptr, 0) == 1;
}

void PreparedStatement::send(const std::vector<PgParam>& params) {
  deadline_ = deadlineFor(options_);
  if (prepared_) {
    step_ = sendRun(params) ? Step::Running : Step::NotSent;
    return;
  }
  firstParams_ = params;
  const bool sent = PQsendPrepare(conn_, name_.c_str(), sql_.c_str(), paramCount_, nullptr) == 1;
  step_ = sent ? Step::Preparing : Step::NotSent;
}

std::expected<PgResult, Error> PreparedStatement::finish() {
  switch (std::exchange(step_, Step::Idle)) {
    case Step::Idle:
      return std::unexpected(Error("no statement sent"));
    case Step::NotSent:
      return std::unexpected(statementError(conn_, nullptr, options_.errorText));
    case Step::Preparing: {
      auto prepared = awaitResult(conn_, deadline_, options_);
      if (!prepared) return std::unexpected(prepared.error());
      prepared_ = true;
      const bool sent = sendRun(firstParams_);
      firstParams_.clear();
      if (!sent) return std::unexpected(statementError(conn_, nullptr, options_.errorText));
      break;
    }
    case Step::Running:
      break;
  }
  return awaitResult(conn_, deadline_, options_);
}

std::expected<PgResult, Error> PreparedStatement::run(const std::vector<PgParam>& params) {
  send(params);
  return finish();
}

}  // namespace common
