#include "mibhost/asset_store.h"

#include <poll.h>

#include <charconv>
#include <map>
#include <memory>

#include "common/pg_handle.h"
#include "mibhost/log.h"
#include "mibhost/stop.h"

namespace mibhost {
namespace {

// Each line is sent after a line feed and two tabs; the text ends with a line feed and a tab.
std::string statement(std::initializer_list<const char*> lines) {
  std::string out;
  for (const char* line : lines) out += std::string("\n\t\t") + line;
  return out + "\n\t";
}

using common::PgConnPtr;
using common::PgResultPtr;

std::string pgError(PGconn* conn) {
  return common::oneLine(PQerrorMessage(conn));
}

// Connects without blocking, so that a server that does not answer costs at most
// kConnectTimeout and shutdown can end the wait.
std::expected<PgConnPtr, Error> connectDatabase() {
  const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
  PgConnPtr conn(PQconnectStart(kConnectionString));
  if (!conn) return std::unexpected(Error("failed to connect to database: out of memory"));
  auto fail = [&](const std::string& why) {
    return std::unexpected(Error("failed to connect to database: " + why));
  };
  if (PQstatus(conn.get()) == CONNECTION_BAD) return fail(pgError(conn.get()));
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) return fail(pgError(conn.get()));
    short events = state == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    switch (waitReady(PQsocket(conn.get()), events, deadline)) {
      case WaitResult::Stopped:
        return fail("shutting down");
      case WaitResult::TimedOut:
        return fail("timeout expired");
      case WaitResult::Ready:
        break;
    }
    state = PQconnectPoll(conn.get());
  }
  return conn;
}

// Sends the statement and waits for its result; shutdown cancels it on the server.
std::expected<PgResultPtr, Error> runStatement(PGconn* conn, const std::string& sql,
                                               const std::vector<std::string>& params) {
  auto fail = [&](const std::string& why) {
    return std::unexpected(Error("failed to run query: " + why));
  };
  std::vector<const char*> values;
  for (const auto& p : params) values.push_back(p.c_str());
  if (PQsendQueryParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                        nullptr, nullptr, 0) == 0)
    return fail(pgError(conn));
  PgResultPtr first;
  for (;;) {
    while (PQisBusy(conn) != 0) {
      if (waitReady(PQsocket(conn), POLLIN) == WaitResult::Stopped) {
        if (PGcancel* cancel = PQgetCancel(conn)) {
          char why[256];
          (void)PQcancel(cancel, why, sizeof why);
          PQfreeCancel(cancel);
        }
        return fail("cancelled at shutdown");
      }
      if (PQconsumeInput(conn) == 0) return fail(pgError(conn));
    }
    PgResultPtr r(PQgetResult(conn));
    if (!r) break;
    if (!first) first = std::move(r);
  }
  if (!first || PQresultStatus(first.get()) != PGRES_TUPLES_OK) return fail(pgError(conn));
  return first;
}

// Runs one statement over a connection of its own and returns every row as text.
std::expected<std::vector<Row>, Error> queryRows(const std::string& sql,
                                                 const std::vector<std::string>& params = {}) {
  auto conn = connectDatabase();
  if (!conn) return std::unexpected(conn.error());
  auto res = runStatement(conn->get(), sql, params);
  if (!res) return std::unexpected(res.error());
  const PGresult* r = res->get();
  std::vector<Row> rows;
  int n = PQntuples(r);
  int cols = PQnfields(r);
  rows.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    Row row;
    for (int c = 0; c < cols; ++c) {
      if (PQgetisnull(r, i, c))
        row.emplace_back(std::nullopt);
      else
        row.emplace_back(
            std::string(PQgetvalue(r, i, c), static_cast<std::size_t>(PQgetlength(r, i, c))));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Column readers: NULL (or a missing column) gives the type's empty value.
class RowReader {
 public:
  explicit RowReader(const Row& row) : row_(row) {}
  const std::string& error() const { return error_; }
  bool ok() const { return error_.empty(); }

  std::string text(std::size_t col, const char*) {
    if (col >= row_.size() || !row_[col]) return {};
    return *row_[col];
  }
  std::int64_t int64(std::size_t col, const char* name) {
    if (col >= row_.size() || !row_[col]) return 0;
    const std::string& s = *row_[col];
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size())
      fail(fmt::sprintf("column %s: cannot read \"%s\" as a 64-bit integer", name, s));
    return v;
  }
  std::int32_t int32(std::size_t col, const char* name) {
    std::int64_t v = int64(col, name);
    if (v < INT32_MIN || v > INT32_MAX) {
      fail(fmt::sprintf("column %s: %d is out of range for a 32-bit integer", name, v));
      return 0;
    }
    return static_cast<std::int32_t>(v);
  }
  bool boolean(std::size_t col, const char* name) {
    if (col >= row_.size() || !row_[col]) return false;
    const std::string& s = *row_[col];
    if (s == "t" || s == "true") return true;
    if (s == "f" || s == "false") return false;
    fail(fmt::sprintf("column %s: cannot read \"%s\" as a boolean", name, s));
    return false;
  }

 private:
  void fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
  }
  const Row& row_;
  std::string error_;
};

}  // namespace

const std::string& assetStatement() {
  static const std::string s = statement({
      "SELECT sa.id, sa.uuid, sa.node_name, sa.ip_address, sa.status,",
      "       COALESCE(mc.code, '') as category, COALESCE(mc.oid, '') as category_oid,",
      "       CASE WHEN sa.status = true THEN 0",
      "            ELSE COALESCE((SELECT COUNT(*) FROM alert a WHERE a.assetid = sa.id and "
      "a.status = false), 0)",
      "       END as alert_count",
      "FROM tesselnms.scada_assets sa",
      "LEFT JOIN tesselnms.m_category mc ON sa.category = mc.code",
      "ORDER BY sa.id",
  });
  return s;
}

const std::string& assetAlertsStatement() {
  static const std::string s = statement({
      "SELECT COALESCE(servicecode, '') as servicecode, ",
      "       COALESCE(alias, '') as alias,",
      "       COALESCE(alertgeneratedon, 0) as alertgeneratedon,",
      "       COALESCE(statusdetail, '') as statusdetail",
      "FROM alert",
      "WHERE status = false AND assetid = $1",
      "ORDER BY id",
  });
  return s;
}

const std::string& allAlertsStatement() {
  static const std::string s = statement({
      "SELECT assetid, COALESCE(servicecode, '') as servicecode, ",
      "       COALESCE(alias, '') as alias,",
      "       COALESCE(alertgeneratedon, 0) as alertgeneratedon,",
      "       COALESCE(statusdetail, '') as statusdetail",
      "FROM alert",
      "WHERE status = false",
      "ORDER BY assetid, id",
  });
  return s;
}

std::vector<ScadaAsset> assetsFromRows(const std::vector<Row>& rows) {
  std::vector<ScadaAsset> assets;
  std::int64_t counter = 0;
  for (const Row& row : rows) {
    ++counter;
    RowReader r(row);
    ScadaAsset a;
    a.id = r.int64(0, "id");
    a.uuid = r.text(1, "uuid");
    a.nodeName = r.text(2, "node_name");
    a.ipAddress = r.text(3, "ip_address");
    a.status = r.boolean(4, "status");
    a.category = r.text(5, "category");
    a.categoryOid = r.text(6, "category_oid");
    a.alertCount = r.int32(7, "alert_count");
    if (!r.ok()) {
      logf("Row scan error: %s", r.error());
      continue;
    }
    a.rowIndex = counter;
    assets.push_back(std::move(a));
  }
  return assets;
}

namespace {

// Reads servicecode, alias, alertgeneratedon and statusdetail starting at column `first`.
bool readAlertColumns(RowReader& r, std::size_t first, Alert& a) {
  a.serviceCode = r.text(first, "servicecode");
  a.alias = r.text(first + 1, "alias");
  a.alertGeneratedOn = r.int64(first + 2, "alertgeneratedon");
  a.statusDetail = r.text(first + 3, "statusdetail");
  return r.ok();
}

}  // namespace

std::vector<Alert> assetAlertsFromRows(const ScadaAsset& asset, std::int64_t assetRowIndex,
                                       const std::vector<Row>& rows) {
  std::vector<Alert> alerts;
  std::int64_t counter = 0;
  for (const Row& row : rows) {
    ++counter;
    RowReader r(row);
    Alert a;
    if (!readAlertColumns(r, 0, a)) {
      logf("Alert row scan error: %s", r.error());
      continue;
    }
    a.assetId = asset.id;
    a.assetRowIndex = assetRowIndex;
    a.rowIndex = counter;
    alerts.push_back(std::move(a));
  }
  return alerts;
}

std::vector<Alert> allAlertsFromRows(const std::vector<ScadaAsset>& assets,
                                     const std::vector<Row>& rows) {
  std::map<std::int64_t, std::int64_t> rowOfAsset;
  for (const auto& a : assets) rowOfAsset[a.id] = a.rowIndex;  // a repeated id: the later wins
  std::map<std::int64_t, std::int64_t> counters;
  std::vector<Alert> alerts;
  for (const Row& row : rows) {
    // An alert without an asset id belongs to no asset: the single-asset statement
    // (assetid = $1) never finds it, so listing it under the asset of id 0 would offer
    // addresses that GET cannot answer.
    if (row.empty() || !row[0]) continue;
    RowReader r(row);
    std::int64_t assetId = r.int64(0, "assetid");
    if (!r.ok()) {
      logf("Alert row scan error: %s", r.error());
      continue;
    }
    auto found = rowOfAsset.find(assetId);
    if (found == rowOfAsset.end()) continue;
    // Counted before conversion, as the single-asset load does, so that both give every
    // alert the same number.
    std::int64_t number = ++counters[assetId];
    Alert a;
    if (!readAlertColumns(r, 1, a)) {
      logf("Alert row scan error: %s", r.error());
      continue;
    }
    a.assetId = assetId;
    a.assetRowIndex = found->second;
    a.rowIndex = number;
    alerts.push_back(std::move(a));
  }
  return alerts;
}

std::expected<std::vector<ScadaAsset>, Error> loadAllAssets() {
  auto rows = queryRows(assetStatement());
  if (!rows) return std::unexpected(rows.error());
  return assetsFromRows(*rows);
}

std::optional<ScadaAsset> getAsset(std::int64_t rowIndex) {
  auto assets = loadAllAssets();
  if (!assets) {
    logf("Database error in getAsset: %s", assets.error().message);
    return std::nullopt;
  }
  for (auto& a : *assets)
    if (a.rowIndex == rowIndex) return std::move(a);
  return std::nullopt;
}

std::vector<std::int64_t> getAllAssetIndices() {
  auto assets = loadAllAssets();
  if (!assets) {
    logf("Database error in getAllAssetIndices: %s", assets.error().message);
    return {};
  }
  std::vector<std::int64_t> out;
  for (const auto& a : *assets) out.push_back(a.rowIndex);
  return out;
}

std::int32_t getAssetCount() {
  auto assets = loadAllAssets();
  if (!assets) {
    logf("Database error in getAssetCount: %s", assets.error().message);
    return 0;
  }
  return static_cast<std::int32_t>(assets->size());
}

std::expected<std::vector<Alert>, Error> loadAlertsForAssetRow(std::int64_t assetRowIndex) {
  auto asset = getAsset(assetRowIndex);
  if (!asset) return std::vector<Alert>{};
  auto rows = queryRows(assetAlertsStatement(), {std::to_string(asset->id)});
  if (!rows) return std::unexpected(rows.error());
  return assetAlertsFromRows(*asset, assetRowIndex, *rows);
}

std::expected<std::vector<Alert>, Error> loadAllAlerts() {
  auto assets = loadAllAssets();
  if (!assets) return std::unexpected(assets.error());
  auto rows = queryRows(allAlertsStatement());
  if (!rows) return std::unexpected(rows.error());
  return allAlertsFromRows(*assets, *rows);
}

std::optional<Alert> getAlert(std::int64_t assetRowIndex, std::int64_t alertRowIndex) {
  auto alerts = loadAlertsForAssetRow(assetRowIndex);
  if (!alerts) {
    logf("Database error in getAlert: %s", alerts.error().message);
    return std::nullopt;
  }
  for (auto& a : *alerts)
    if (a.rowIndex == alertRowIndex) return std::move(a);
  return std::nullopt;
}

std::vector<AlertIndex> getAllAlertIndices() {
  auto alerts = loadAllAlerts();
  if (!alerts) {
    logf("Database error in getAllAlertIndices: %s", alerts.error().message);
    return {};
  }
  std::vector<AlertIndex> out;
  for (const auto& a : *alerts) out.push_back({a.assetRowIndex, a.rowIndex});
  return out;
}

}  // namespace mibhost
