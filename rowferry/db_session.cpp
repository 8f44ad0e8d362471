#include "rowferry/db_session.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <set>
#include <vector>

#include "common/log_line.h"
#include "common/log_text.h"
#include "common/logf.h"
#include "common/tcp_keepalive.h"

namespace rowferry {
namespace {

// Sessions speak fixed text forms, so that values read from one server as text are read
// back by another exactly: ISO dates, shortest exact floats, hex byte strings.
constexpr const char* kSessionOptions =
    "-c DateStyle=ISO -c IntervalStyle=postgres -c extra_float_digits=3 -c bytea_output=hex";

// libpq's message for the connection's last failure, on one line.
std::string connectionErrorText(PGconn* conn) {
  return conn != nullptr ? common::oneLine(PQerrorMessage(conn)) : "out of memory";
}

}  // namespace

struct DbConn::Notices {
  std::set<std::string> seen;
};
void DbConn::NoticesDelete::operator()(Notices* n) const {
  delete n;
}

DbConn::DbConn(PGconn* conn) : notices_(new Notices), conn_(conn) {
  if (conn_ == nullptr) return;
  PQsetNoticeReceiver(
      conn_.get(),
      [](void* arg, const PGresult* r) {
        auto* notices = static_cast<Notices*>(arg);
        // A trigger's notice may quote a row's values: escaped and bounded.
        std::string text = common::logText(common::oneLine(PQresultErrorMessage(r)));
        if (notices->seen.insert(text).second) common::logf("ℹ️ Server notice: %s", text);
      },
      notices_.get());
}

void DbConn::forgetNotices() const {
  if (notices_) notices_->seen.clear();
}

std::string loggedConnectionString(const DbConfig& c, std::string_view appName) {
  if (c.password.empty())
    return fmt::sprintf("host=%s port=%d user=%s dbname=%s sslmode=%s application_name=%s", c.host,
                        c.port, c.user, c.dbname, c.sslmode, appName);
  return fmt::sprintf(
      "host=%s port=%d user=%s password=*** dbname=%s sslmode=%s application_name=%s", c.host,
      c.port, c.user, c.dbname, c.sslmode, appName);
}

bool ping(const DbConn& conn) {
  if (!conn || PQstatus(conn.get()) != CONNECTION_OK) return false;
  // An empty query: the shortest round trip, answered without any work.
  return common::runSimpleQuery(conn.get(), "").has_value();
}

std::expected<common::PgResult, Error> exec(const DbConn& conn, const std::string& sql,
                                            const std::vector<common::PgParam>& params) {
  return common::runStatement(conn.get(), sql, params);
}

std::expected<long long, Error> queryCount(const DbConn& conn, const std::string& sql,
                                           const std::vector<common::PgParam>& params) {
  auto r = exec(conn, sql, params);
  if (!r) return std::unexpected(r.error());
  if (r->rows() != 1 || r->columns() != 1 || r->isNull(0, 0))
    return std::unexpected(Error("expected one count, got " + std::to_string(r->rows()) + " rows"));
  return std::strtoll(std::string(r->text(0, 0)).c_str(), nullptr, 10);
}

std::expected<DbConn, Error> openDb(const DbConfig& c, std::string_view appName) {
  std::string shown = loggedConnectionString(c, appName);
  common::logf(c.password.empty() ? "🔗 Connection string (no password): %s"
                                  : "🔗 Connection string (with password): %s",
               shown);
  common::logf("🔗 Attempting to connect to database: host=%s port=%d dbname=%s user=%s sslmode=%s",
               c.host, c.port, c.dbname, c.user, c.sslmode);

  // Keyword/value pairs reach the server intact whatever blanks or quotes they hold.
  std::string port = std::to_string(c.port);
  std::string app(appName);
  // Every session speaks UTF-8, whatever its database's encoding, so that both servers
  // convert: a value read from a LATIN1 source arrives intact in a UTF8 destination, and a
  // character the destination's encoding lacks is refused there instead of stored changed.
  std::vector<const char*> keys = {"host",    "port",           "user",
                                   "dbname",  "sslmode",        "application_name",
                                   "options", "client_encoding"};
  std::vector<const char*> values = {
      c.host.c_str(),    port.c_str(), c.user.c_str(),  c.dbname.c_str(),
      c.sslmode.c_str(), app.c_str(),  kSessionOptions, "UTF8"};
  if (!c.password.empty()) {
    keys.push_back("password");
    values.push_back(c.password.c_str());
  }
  // TCP keepalive and a user timeout: a server that vanished without a reset (switched off,
  // cut off by a firewall) fails the connection within about a minute, also while a
  // statement waits for its answer. libpq ignores them on a Unix-domain socket.
  static const auto keepalive = common::libpqKeepaliveParams();
  for (const auto& [key, value] : keepalive) {
    keys.push_back(key.c_str());
    values.push_back(value.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);

  DbConn conn(PQconnectdbParams(keys.data(), values.data(), /*expand_dbname=*/0));
  if (!conn) {
    Error cause{connectionErrorText(nullptr)};
    common::logf("❌ Connection string used: %s", shown);
    common::logf("❌ DB connection failed to create: %s", cause.message);
    return std::unexpected(cause.wrap("failed to create connection"));
  }

  common::logLine("🧪 Testing database connection...");
  if (!ping(conn)) {
    Error cause{connectionErrorText(conn.get())};
    common::logf("❌ Connection failed with error: %s", cause.message);
    common::logLine("💡 This could be due to:");
    common::logLine("   - Authentication failure (wrong password)");
    common::logLine("   - Missing CONNECT permission");
    common::logLine("   - PostgreSQL authentication configuration (pg_hba.conf)");
    common::logLine("   - Database not accepting connections");
    return std::unexpected(cause.wrap("failed to ping database"));
  }

  std::string actual;
  auto r = exec(conn, "SELECT current_database()");
  if (r && r->rows() == 1 && r->columns() == 1) {
    actual = r->text(0, 0);
    if (actual != c.dbname) {
      common::logf("❌ Expected database: %s", c.dbname);
      common::logf("❌ Actual database: %s", actual);
      common::logLine("💡 This suggests PostgreSQL fell back to default database due to:");
      common::logLine("   - Authentication failure");
      common::logLine("   - Missing CONNECT privilege on target database");
      common::logLine("   - pg_hba.conf configuration issue");
      return std::unexpected(Error{
          fmt::sprintf("connected to wrong database: expected %s, got %s", c.dbname, actual)});
    }
  } else {
    common::logf("⚠️ Could not verify database name: %s",
                 r ? std::string("unexpected result shape") : r.error().message);
  }
  common::logf("✅ Database connection successful to: %s", actual);
  return conn;
}

std::expected<void, Error> ensureConnection(DbConn& slot, const DbConfig& c,
                                            std::string_view dbType, std::string_view appName,
                                            const std::function<void()>& reconnecting) {
  if (slot) {
    if (ping(slot)) return {};
    common::logf("⚠️ %s connection lost, attempting to reconnect...", dbType);
    slot.close();
  }
  if (reconnecting) reconnecting();
  common::logf("🔄 Reconnecting to %s: %s...", dbType, c.dbname);
  auto opened = openDb(c, appName);
  if (!opened) {
    common::logf("❌ Failed to reconnect to %s: %s", dbType, opened.error().message);
    return std::unexpected(opened.error());
  }
  common::logf("✅ Successfully reconnected to %s", dbType);
  slot = std::move(*opened);
  return {};
}

bool isConnectionError(const Error& e) {
  const std::string& m = e.message;
  return m.find("connection refused") != std::string::npos ||
         m.find("broken pipe") != std::string::npos || m.find("timeout") != std::string::npos ||
         e.is(common::PgErrorKind::ConnectionClosed);
}

}  // namespace rowferry
