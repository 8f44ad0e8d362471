// Database sessions: open a verified connection from a settings entry, re-check it once per
// cycle and replace it when it has died, run statements on it, and tell connection failures
// from data errors.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/pg_handle.h"
#include "common/pg_result.h"
#include "common/pg_statement.h"
#include "rowferry/settings.h"

namespace rowferry {

using common::Error;

inline constexpr const char* kReadAppName = "remote-data-sync-read";
inline constexpr const char* kUpdateAppName = "remote-data-sync-update";

// Owns one libpq connection; closes it when destroyed. The server's notices (a trigger's
// RAISE NOTICE, a shortened identifier) go to the log, never to standard error: one line
// each, and each distinct text at most once until forgetNotices().
class DbConn {
 public:
  DbConn() = default;
  explicit DbConn(PGconn* conn);
  explicit operator bool() const { return conn_ != nullptr; }
  PGconn* get() const { return conn_.get(); }
  void close() { conn_.reset(); }
  // Starts a new round of notices: a batch logs each distinct text once.
  void forgetNotices() const;

 private:
  struct Notices;
  struct NoticesDelete {
    void operator()(Notices* n) const;
  };
  std::unique_ptr<Notices, NoticesDelete> notices_;  // before conn_: outlives the receiver
  common::PgConnPtr conn_;
};

// The connection string as it is logged: fixed key order, the password shown as ***
// (and its pair left out when there is none).
std::string loggedConnectionString(const DbConfig& c, std::string_view appName);

// Opens a connection and proves it reaches the named database, logging every step. TCP
// keepalive (common::libpqKeepaliveParams) is on, so a silent server is found within about a
// minute. On error nothing stays open.
std::expected<DbConn, Error> openDb(const DbConfig& c, std::string_view appName);

// Answers with a round trip on the connection; false when it is gone.
bool ping(const DbConn& conn);

// Keeps the slot's connection when it still answers, else closes it and puts a new one in
// the slot, calling `reconnecting` (if given) before it tries. On error the slot is left
// empty.
std::expected<void, Error> ensureConnection(DbConn& slot, const DbConfig& c,
                                            std::string_view dbType, std::string_view appName,
                                            const std::function<void()>& reconnecting = {});

// Runs `sql` with `params` on the session and reads the whole result. A failed statement's
// error has the server's SQLSTATE as its code and common::PgErrorKind as its kind.
std::expected<common::PgResult, Error> exec(const DbConn& conn, const std::string& sql,
                                            const std::vector<common::PgParam>& params = {});

// Runs a query expected to give one integer (a count).
std::expected<long long, Error> queryCount(const DbConn& conn, const std::string& sql,
                                           const std::vector<common::PgParam>& params);

// Whether a failed statement's error means the connection, not the data, is at fault.
bool isConnectionError(const Error& e);

}  // namespace rowferry
