// Running statements on a connection: results with a single owner, and errors that keep
// the server's SQLSTATE and tell a lost connection apart from a data error.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "rowferry/db_session.h"

namespace rowferry {

using common::Error;

// Owns one libpq result.
class PgResult {
 public:
  explicit PgResult(PGresult* r) : r_(r) {}
  PGresult* get() const { return r_.get(); }
  int rows() const;
  int columns() const;
  bool isNull(int row, int col) const;
  std::string text(int row, int col) const;
  unsigned columnType(int col) const;  // the column's type OID

 private:
  common::PgResultPtr r_;
};

// A statement parameter in text form; nothing means NULL. The server converts the text to
// the type it expects at that place (for an insert, the destination column's type).
using Param = std::optional<std::string>;

// Runs `sql` with `params` and reads the whole result.
std::expected<PgResult, Error> exec(const DbConn& conn, const std::string& sql,
                                    const std::vector<Param>& params = {});

// A statement parsed and planned once by the server and run many times, as a batch does for
// its inserts and status updates. Deallocated when destroyed if the connection still lives.
class PreparedStatement {
 public:
  PreparedStatement(const DbConn& conn, std::string sql, int paramCount);
  ~PreparedStatement();
  PreparedStatement(const PreparedStatement&) = delete;
  PreparedStatement& operator=(const PreparedStatement&) = delete;

  const std::string& sql() const { return sql_; }
  // Prepares on first use; a failed preparation is reported as the statement's error.
  // `announce` makes the lines that announce the statement. It runs once, as soon as the
  // statement is on its way (before a first use's preparation, which waits for the server),
  // so that making them overlaps the server's work; its lines are written before any wait.
  std::expected<PgResult, Error> run(const std::vector<Param>& params,
                                     const std::function<void()>& announce = {});

 private:
  const DbConn& conn_;
  std::string sql_;
  std::string name_;
  int paramCount_;
  bool prepared_ = false;
};

// Runs a query expected to give one integer (a count).
std::expected<long long, Error> queryCount(const DbConn& conn, const std::string& sql,
                                           const std::vector<Param>& params);

// libpq's message for the connection's last failure, on one line.
std::string connectionErrorText(PGconn* conn);

}  // namespace rowferry
