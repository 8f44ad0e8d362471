// Running statements on a libpq connection: we wait on the connection's socket ourselves,
// not inside libpq, so a statement can have a deadline, past which it is cancelled on the
// server, and a caller can end the wait for a reason of its own (shutdown) through the wait
// seam. A failed statement's error keeps the server's SQLSTATE as its code, and its kind
// tells a lost connection, a deadline and a given-up wait from a refused statement.
//
// The connection must be in libpq's default blocking mode, where sending returns once the
// whole statement is written; only the wait for the answer is ours.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/pg_forward.h"
#include "common/pg_result.h"

namespace common {

// Kinds of a failed statement (Error::kind) that callers branch on.
enum class PgErrorKind {
  Other,  // refused by the server, or not sent
  // The connection to the server is gone.
  ConnectionClosed,
  // No answer before the deadline: the statement was cancelled on the server. The connection
  // serves further statements once the server has confirmed the cancel (the error's code is
  // then its SQLSTATE, 57014); without that confirmation it is still busy: close it.
  TimedOut,
  // The caller's wait gave up: the statement was cancelled on the server and its answer left
  // unread, so the connection serves nothing more: close it.
  Interrupted,
};

// A statement parameter in text form; nothing means NULL. The server converts the text to
// the type it expects at that place (for an insert, the destination column's type).
using PgParam = std::optional<std::string>;

enum class PgWaitResult { Ready, TimedOut, Interrupted };

// Waits until `fd` is ready for `events` (poll(2) flags) or `deadline` passes (none: without
// limit). Ready also on errors and hang-ups: libpq's next call finds out.
using PgWait = std::function<PgWaitResult(
    int fd, short events, std::optional<std::chrono::steady_clock::time_point> deadline)>;

// How the error of a statement that the server refused reads.
enum class PgErrorText {
  // "ERROR: relation \"t\" does not exist (SQLSTATE 42P01)"; libpq's own message on one line
  // where the server's fields are missing or the connection is gone.
  Summary,
  // Always libpq's message for the connection, on one line.
  Connection,
};

struct PgStatementOptions {
  // The answer must come within this from the statement's sending; none: no limit.
  std::optional<std::chrono::milliseconds> timeout{};
  // The wait on the connection's socket; empty: poll(2). One that answers Interrupted ends
  // the statement at once.
  PgWait wait{};
  PgErrorText errorText = PgErrorText::Summary;
};

// Runs `sql` with `params` (the extended query protocol) and reads the whole result: the
// result, or the first error. Tuples, a completed command and an empty query are results.
std::expected<PgResult, Error> runStatement(PGconn* conn, const std::string& sql,
                                            const std::vector<PgParam>& params = {},
                                            const PgStatementOptions& options = {});

// Runs `sql` as a simple query (the simple query protocol, no parameters), as PQexec does.
std::expected<PgResult, Error> runSimpleQuery(PGconn* conn, const std::string& sql,
                                              const PgStatementOptions& options = {});

// A statement parsed and planned once by the server and run many times, as a batch does for
// its inserts and status updates. Its server-side name is `namePrefix`, "_" and a number
// unique in the process. Deallocated when destroyed if the connection still lives.
class PreparedStatement {
 public:
  PreparedStatement(PGconn* conn, std::string_view namePrefix, std::string sql, int paramCount,
                    PgStatementOptions options = {});
  ~PreparedStatement();
  PreparedStatement(const PreparedStatement&) = delete;
  PreparedStatement& operator=(const PreparedStatement&) = delete;

  const std::string& sql() const { return sql_; }

  // A run in two halves, so that the caller's own work (making the lines that announce the
  // statement) overlaps the server's: send() puts the run on its way without waiting (on
  // first use the preparation, which finish() follows with the statement itself), finish()
  // waits for it. A preparation that fails is the run's error; every failure, a send's too,
  // comes from finish().
  void send(const std::vector<PgParam>& params);
  std::expected<PgResult, Error> finish();

  // send() and finish() together.
  std::expected<PgResult, Error> run(const std::vector<PgParam>& params);

 private:
  enum class Step { Idle, Preparing, Running, NotSent };
  bool sendRun(const std::vector<PgParam>& params);

  PGconn* conn_;
  std::string sql_;
  std::string name_;
  int paramCount_;
  PgStatementOptions options_;
  bool prepared_ = false;
  Step step_ = Step::Idle;
  std::vector<PgParam> firstParams_;  // the first run's, sent once the preparation is done
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace common
