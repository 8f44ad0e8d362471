#include "mibhost/asset_store.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "common/logf.h"
#include "common/pg_handle.h"
#include "common/pg_statement.h"
#include "common/stop_signals.h"

namespace mibhost {
namespace {

// Each line is sent after a line feed and two tabs; the text ends with a line feed and a tab.
std::string statement(std::initializer_list<const char*> lines) {
  std::string out;
  for (const char* line : lines) out += std::string("\n\t\t") + line;
  return out + "\n\t";
}

using common::PgConnPtr;
using common::PgResult;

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
  // Lines held for the request go out while the server starts its session.
  common::Unheld waiting;
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) return fail(pgError(conn.get()));
    short events = state == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    switch (common::waitReady(PQsocket(conn.get()), events, deadline)) {
      case common::WaitResult::Stopped:
        return fail("shutting down");
      case common::WaitResult::TimedOut:
        return fail("timeout expired");
      case common::WaitResult::Ready:
        break;
    }
    state = PQconnectPoll(conn.get());
  }
  return conn;
}

// The wait on the database socket also ends when shutdown begins.
common::PgWaitResult waitUnlessStopping(
    int fd, short events, std::optional<std::chrono::steady_clock::time_point> deadline) {
  switch (common::waitReady(fd, events, deadline)) {
    case common::WaitResult::Ready:
      return common::PgWaitResult::Ready;
    case common::WaitResult::Stopped:
      return common::PgWaitResult::Interrupted;
    case common::WaitResult::TimedOut:
      return common::PgWaitResult::TimedOut;
  }
  return common::PgWaitResult::Ready;
}

// Connections of finished loads whose close waits for closeDeferred(), oldest first.
bool deferringCloses = false;
std::vector<PgConnPtr> deferredCloses;
// A request makes two loads at most, GETBULK's many repetitions more: those beyond close.
constexpr std::size_t kMaxDeferredCloses = 2;

void closeNowOrLater(PgConnPtr conn) {
  if (!deferringCloses) return;  // closed as it goes
  if (deferredCloses.size() == kMaxDeferredCloses) deferredCloses.erase(deferredCloses.begin());
  deferredCloses.push_back(std::move(conn));
}

// Runs one statement over a connection of its own, closed once the result is read (or, with
// closes deferred, soon after); the result outlives it. Shutdown cancels the statement on the
// server.
std::expected<PgResult, Error> query(const std::string& sql,
                                     const std::vector<common::PgParam>& params = {}) {
  auto conn = connectDatabase();
  if (!conn) return std::unexpected(conn.error());
  auto res = common::runStatement(
      conn->get(), sql, params,
      {.wait = waitUnlessStopping, .errorText = common::PgErrorText::Connection});
  if (res) {
    closeNowOrLater(std::move(*conn));
    return res;
  }
  Error e = res.error();
  if (e.is(common::PgErrorKind::Interrupted)) e.message = "cancelled at shutdown";
  return std::unexpected(e.wrap("failed to run query"));
}

// One result row as text cells: nothing for NULL or for a column the row does not have.
class Cells {
 public:
  virtual std::optional<std::string_view> at(std::size_t col) const = 0;

 protected:
  ~Cells() = default;
};

// A row given as text values (tests and fixtures).
class TextRow final : public Cells {
 public:
  explicit TextRow(const Row& row) : row_(row) {}
  std::optional<std::string_view> at(std::size_t col) const override {
    if (col >= row_.size() || !row_[col]) return std::nullopt;
    return std::string_view(*row_[col]);
  }

 private:
  const Row& row_;
};

// A row of a libpq result, read in place.
class PgRow final : public Cells {
 public:
  PgRow(const PgResult& r, int row) : r_(r), row_(row) {}
  std::optional<std::string_view> at(std::size_t col) const override {
    int c = static_cast<int>(col);
    if (c >= r_.columns() || r_.isNull(row_, c)) return std::nullopt;
    return r_.text(row_, c);
  }

 private:
  const PgResult& r_;
  int row_;
};

// The rows of a result, of either kind, for the conversions below.
struct TextRows {
  const std::vector<Row>& rows;
  std::size_t size() const { return rows.size(); }
  TextRow row(std::size_t i) const { return TextRow(rows[i]); }
};
struct PgRows {
  const PgResult& r;
  std::size_t size() const { return static_cast<std::size_t>(r.rows()); }
  PgRow row(std::size_t i) const { return PgRow(r, static_cast<int>(i)); }
};

// Column readers: NULL (or a missing column) gives the type's empty value.
class RowReader {
 public:
  explicit RowReader(const Cells& row) : row_(row) {}
  const std::string& error() const { return error_; }
  bool ok() const { return error_.empty(); }

  std::string text(std::size_t col, const char*) {
    auto v = row_.at(col);
    return v ? std::string(*v) : std::string();
  }
  std::int64_t int64(std::size_t col, const char* name) {
    auto v = row_.at(col);
    if (!v) return 0;
    std::string_view s = *v;
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size())
      fail(fmt::sprintf("column %s: cannot read \"%s\" as a 64-bit integer", name, s));
    return n;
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
    auto v = row_.at(col);
    if (!v) return false;
    std::string_view s = *v;
    if (s == "t" || s == "true") return true;
    if (s == "f" || s == "false") return false;
    fail(fmt::sprintf("column %s: cannot read \"%s\" as a boolean", name, s));
    return false;
  }

 private:
  void fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
  }
  const Cells& row_;
  std::string error_;
};

// Whether a conversion copies the text columns: the row numbers and which rows convert at all
// depend only on the others (a text cannot fail), so the index lists skip the copies.
enum class Texts { Copy, Skip };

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

// The asset statement for the rows at positions offset + 1 to offset + limit ($1, $2) alone:
// the ids before them are only counted, through the primary key, and only these rows are
// joined, counted and sent.
const std::string& assetPageStatement() {
  static const std::string s = statement({
      "SELECT sa.id, sa.uuid, sa.node_name, sa.ip_address, sa.status,",
      "       COALESCE(mc.code, '') as category, COALESCE(mc.oid, '') as category_oid,",
      "       CASE WHEN sa.status = true THEN 0",
      "            ELSE COALESCE((SELECT COUNT(*) FROM alert a WHERE a.assetid = sa.id and "
      "a.status = false), 0)",
      "       END as alert_count",
      "FROM (SELECT * FROM tesselnms.scada_assets ORDER BY id OFFSET $1 LIMIT $2) sa",
      "LEFT JOIN tesselnms.m_category mc ON sa.category = mc.code",
      "ORDER BY sa.id",
  });
  return s;
}

// The columns of the asset statement that decide whether a row converts, for every row.
const std::string& assetCountStatement() {
  static const std::string s = statement({
      "SELECT sa.id, sa.status",
      "FROM tesselnms.scada_assets sa",
  });
  return s;
}

// The open alerts of one asset ($1) at positions offset + 1 to offset + limit ($2, $3).
const std::string& assetAlertPageStatement() {
  static const std::string s = statement({
      "SELECT COALESCE(servicecode, '') as servicecode, ",
      "       COALESCE(alias, '') as alias,",
      "       COALESCE(alertgeneratedon, 0) as alertgeneratedon,",
      "       COALESCE(statusdetail, '') as statusdetail",
      "FROM alert",
      "WHERE status = false AND assetid = $1",
      "ORDER BY id",
      "OFFSET $2 LIMIT $3",
  });
  return s;
}

// The positions of the first assets after position $1 that have open alerts, at most $2:
// each asset is looked up in the alert index, and only the one found is counted.
const std::string& alertAssetRowsStatement() {
  static const std::string s = statement({
      "SELECT (SELECT COUNT(*) FROM tesselnms.scada_assets t WHERE t.id < s.id) + 1 as position",
      "FROM (SELECT id FROM tesselnms.scada_assets ORDER BY id OFFSET $1) s",
      "WHERE (SELECT true FROM alert a WHERE a.assetid = s.id AND a.status = false LIMIT 1)",
      "ORDER BY s.id",
      "LIMIT $2",
  });
  return s;
}

namespace {

// Converts rows until `most` records are made: the rows after them are left unread.
template <class Rows>
std::vector<ScadaAsset> assetsFrom(const Rows& rows, Texts texts,
                                   std::size_t most = static_cast<std::size_t>(-1)) {
  std::vector<ScadaAsset> assets;
  assets.reserve(std::min(rows.size(), most));
  std::int64_t counter = 0;
  for (std::size_t i = 0; i < rows.size() && assets.size() < most; ++i) {
    ++counter;
    auto cells = rows.row(i);
    RowReader r(cells);
    ScadaAsset a;
    a.id = r.int64(0, "id");
    a.status = r.boolean(4, "status");
    a.alertCount = r.int32(7, "alert_count");
    if (!r.ok()) {
      common::logf("Row scan error: %s", r.error());
      continue;
    }
    if (texts == Texts::Copy) {
      a.uuid = r.text(1, "uuid");
      a.nodeName = r.text(2, "node_name");
      a.ipAddress = r.text(3, "ip_address");
      a.category = r.text(5, "category");
      a.categoryOid = r.text(6, "category_oid");
    }
    a.rowIndex = counter;
    assets.push_back(std::move(a));
  }
  return assets;
}

// Reads servicecode, alias, alertgeneratedon and statusdetail starting at column `first`.
bool readAlertColumns(RowReader& r, std::size_t first, Texts texts, Alert& a) {
  a.alertGeneratedOn = r.int64(first + 2, "alertgeneratedon");
  if (texts == Texts::Copy) {
    a.serviceCode = r.text(first, "servicecode");
    a.alias = r.text(first + 1, "alias");
    a.statusDetail = r.text(first + 3, "statusdetail");
  }
  return r.ok();
}

template <class Rows>
std::vector<Alert> assetAlertsFrom(const ScadaAsset& asset, std::int64_t assetRowIndex,
                                   const Rows& rows,
                                   std::size_t most = static_cast<std::size_t>(-1)) {
  std::vector<Alert> alerts;
  alerts.reserve(std::min(rows.size(), most));
  std::int64_t counter = 0;
  for (std::size_t i = 0; i < rows.size() && alerts.size() < most; ++i) {
    ++counter;
    auto cells = rows.row(i);
    RowReader r(cells);
    Alert a;
    if (!readAlertColumns(r, 0, Texts::Copy, a)) {
      common::logf("Alert row scan error: %s", r.error());
      continue;
    }
    a.assetId = asset.id;
    a.assetRowIndex = assetRowIndex;
    a.rowIndex = counter;
    alerts.push_back(std::move(a));
  }
  return alerts;
}

template <class Rows>
std::vector<Alert> allAlertsFrom(const std::vector<ScadaAsset>& assets, const Rows& rows,
                                 Texts texts) {
  // Asset id to row number, sorted by id; of a repeated id the later row wins. Each entry
  // keeps the count of its asset's alerts so far.
  struct Entry {
    std::int64_t id;
    std::int64_t row;
    std::int64_t alerts;
  };
  std::vector<Entry> byId;
  byId.reserve(assets.size());
  for (const auto& a : assets) byId.push_back({a.id, a.rowIndex, 0});
  auto idLess = [](const Entry& x, const Entry& y) { return x.id < y.id; };
  std::stable_sort(byId.begin(), byId.end(), idLess);
  std::vector<Alert> alerts;
  alerts.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto cells = rows.row(i);
    // An alert without an asset id belongs to no asset: the single-asset statement
    // (assetid = $1) never finds it, so listing it under the asset of id 0 would offer
    // addresses that GET cannot answer.
    if (!cells.at(0)) continue;
    RowReader r(cells);
    std::int64_t assetId = r.int64(0, "assetid");
    if (!r.ok()) {
      common::logf("Alert row scan error: %s", r.error());
      continue;
    }
    auto after = std::upper_bound(byId.begin(), byId.end(), Entry{assetId, 0, 0}, idLess);
    if (after == byId.begin() || std::prev(after)->id != assetId) continue;
    Entry& asset = *std::prev(after);
    // Counted before conversion, as the single-asset load does, so that both give every
    // alert the same number.
    std::int64_t number = ++asset.alerts;
    Alert a;
    if (!readAlertColumns(r, 1, texts, a)) {
      common::logf("Alert row scan error: %s", r.error());
      continue;
    }
    a.assetId = assetId;
    a.assetRowIndex = asset.row;
    a.rowIndex = number;
    alerts.push_back(std::move(a));
  }
  return alerts;
}

std::expected<std::vector<ScadaAsset>, Error> loadAssets(Texts texts) {
  auto res = query(assetStatement());
  if (!res) return std::unexpected(res.error());
  return assetsFrom(PgRows{*res}, texts);
}

std::expected<std::vector<Alert>, Error> loadAlerts(Texts texts) {
  auto assets = loadAssets(Texts::Skip);
  if (!assets) return std::unexpected(assets.error());
  auto res = query(allAlertsStatement());
  if (!res) return std::unexpected(res.error());
  return allAlertsFrom(*assets, PgRows{*res}, texts);
}

}  // namespace

std::vector<ScadaAsset> assetsFromRows(const std::vector<Row>& rows) {
  return assetsFrom(TextRows{rows}, Texts::Copy);
}

std::vector<Alert> assetAlertsFromRows(const ScadaAsset& asset, std::int64_t assetRowIndex,
                                       const std::vector<Row>& rows) {
  return assetAlertsFrom(asset, assetRowIndex, TextRows{rows});
}

std::vector<Alert> allAlertsFromRows(const std::vector<ScadaAsset>& assets,
                                     const std::vector<Row>& rows) {
  return allAlertsFrom(assets, TextRows{rows}, Texts::Copy);
}

std::expected<std::vector<ScadaAsset>, Error> loadAllAssets() {
  return loadAssets(Texts::Copy);
}

void deferCloses(bool on) {
  deferringCloses = on;
  if (!on) closeDeferred();
}

void closeDeferred() {
  deferredCloses.clear();
}

namespace {

Error databaseError(const char* where, const Error& e) {
  common::logf("Database error in %s: %s", where, e.message);
  return e;
}

}  // namespace

namespace {

// Up to `limit` rows of the asset statement from position offset + 1 on, numbered by their
// positions.
std::expected<std::vector<ScadaAsset>, Error> assetPage(std::int64_t offset, std::int64_t limit) {
  auto res = query(assetPageStatement(), {std::to_string(offset), std::to_string(limit)});
  if (!res) return std::unexpected(res.error());
  auto assets = assetsFrom(PgRows{*res}, Texts::Copy);
  for (auto& a : assets) a.rowIndex += offset;
  return assets;
}

std::expected<std::optional<ScadaAsset>, Error> assetAt(std::int64_t rowIndex) {
  if (rowIndex < 1) return std::nullopt;
  auto page = assetPage(rowIndex - 1, 1);
  if (!page) return std::unexpected(page.error());
  if (page->empty()) return std::nullopt;
  return std::move(page->front());
}

// Pages of rows that mostly convert: a short page is the end of the table.
constexpr std::int64_t kPage = 8;

}  // namespace

std::expected<std::optional<ScadaAsset>, Error> getAsset(std::int64_t rowIndex) {
  auto asset = assetAt(rowIndex);
  if (!asset) return std::unexpected(databaseError("getAsset", asset.error()));
  return asset;
}

std::expected<std::vector<ScadaAsset>, Error> getAssetsAfter(std::int64_t afterRow,
                                                             std::size_t limit) {
  std::vector<ScadaAsset> out;
  std::int64_t offset = std::max<std::int64_t>(afterRow, 0);
  while (out.size() < limit) {
    const std::int64_t want = std::max<std::int64_t>(kPage, static_cast<std::int64_t>(limit));
    auto res = query(assetPageStatement(), {std::to_string(offset), std::to_string(want)});
    if (!res) return std::unexpected(databaseError("getAssetsAfter", res.error()));
    const std::int64_t fetched = res->rows();
    for (auto& a : assetsFrom(PgRows{*res}, Texts::Copy, limit - out.size())) {
      a.rowIndex += offset;
      out.push_back(std::move(a));
    }
    if (fetched < want) break;
    offset += fetched;
  }
  return out;
}

std::expected<std::vector<std::int64_t>, Error> getAllAssetIndices() {
  auto assets = loadAssets(Texts::Skip);
  if (!assets) return std::unexpected(databaseError("getAllAssetIndices", assets.error()));
  std::vector<std::int64_t> out;
  out.reserve(assets->size());
  for (const auto& a : *assets) out.push_back(a.rowIndex);
  return out;
}

std::expected<std::int32_t, Error> getAssetCount() {
  auto res = query(assetCountStatement());
  if (!res) return std::unexpected(databaseError("getAssetCount", res.error()));
  // The rows the asset statement would give: those whose id and status convert (its alert
  // count, a COUNT, always does).
  std::int32_t count = 0;
  for (int i = 0; i < res->rows(); ++i) {
    PgRow cells(*res, i);
    RowReader r(cells);
    r.int64(0, "id");
    r.boolean(1, "status");
    if (r.ok())
      ++count;
    else
      common::logf("Row scan error: %s", r.error());
  }
  return count;
}

std::expected<std::vector<Alert>, Error> loadAlertsForAssetRow(std::int64_t assetRowIndex) {
  auto asset = getAsset(assetRowIndex);
  if (!asset) return std::unexpected(asset.error());
  if (!*asset) return std::vector<Alert>{};
  auto res = query(assetAlertsStatement(), {std::to_string((*asset)->id)});
  if (!res) return std::unexpected(res.error());
  return assetAlertsFrom(**asset, assetRowIndex, PgRows{*res});
}

std::expected<std::vector<Alert>, Error> loadAllAlerts() {
  return loadAlerts(Texts::Copy);
}

namespace {

// Up to `limit` open alerts of the asset at `assetRow`, from alert position offset + 1 on.
std::expected<std::vector<Alert>, Error> alertsOfAssetRow(std::int64_t assetRow,
                                                          std::int64_t offset, std::size_t limit) {
  auto asset = assetAt(assetRow);
  if (!asset) return std::unexpected(asset.error());
  std::vector<Alert> out;
  if (!*asset) return out;
  offset = std::max<std::int64_t>(offset, 0);
  while (out.size() < limit) {
    const std::int64_t want = std::max<std::int64_t>(kPage, static_cast<std::int64_t>(limit));
    auto res = query(assetAlertPageStatement(),
                     {std::to_string((*asset)->id), std::to_string(offset), std::to_string(want)});
    if (!res) return std::unexpected(res.error());
    const std::int64_t fetched = res->rows();
    for (auto& a : assetAlertsFrom(**asset, assetRow, PgRows{*res}, limit - out.size())) {
      a.rowIndex += offset;
      out.push_back(std::move(a));
    }
    if (fetched < want) break;
    offset += fetched;
  }
  return out;
}

}  // namespace

std::expected<std::optional<Alert>, Error> getAlert(std::int64_t assetRowIndex,
                                                    std::int64_t alertRowIndex) {
  if (alertRowIndex < 1) return std::nullopt;
  auto asset = assetAt(assetRowIndex);
  if (!asset) return std::unexpected(databaseError("getAlert", asset.error()));
  if (!*asset) return std::nullopt;
  auto res = query(assetAlertPageStatement(),
                   {std::to_string((*asset)->id), std::to_string(alertRowIndex - 1), "1"});
  if (!res) return std::unexpected(databaseError("getAlert", res.error()));
  auto alerts = assetAlertsFrom(**asset, assetRowIndex, PgRows{*res});
  if (alerts.empty()) return std::nullopt;
  alerts.front().rowIndex += alertRowIndex - 1;
  return std::move(alerts.front());
}

std::expected<std::vector<Alert>, Error> getAlertsAfter(std::int64_t assetRow,
                                                        std::int64_t afterRow, std::size_t limit) {
  auto alerts = alertsOfAssetRow(assetRow, afterRow, limit);
  if (!alerts) return std::unexpected(databaseError("getAlertsAfter", alerts.error()));
  return alerts;
}

std::expected<std::vector<std::int64_t>, Error> getAlertAssetRowsAfter(std::int64_t afterRow,
                                                                       std::size_t limit) {
  auto res = query(alertAssetRowsStatement(),
                   {std::to_string(std::max<std::int64_t>(afterRow, 0)), std::to_string(limit)});
  if (!res) return std::unexpected(databaseError("getAlertAssetRowsAfter", res.error()));
  std::vector<std::int64_t> rows;
  for (int i = 0; i < res->rows(); ++i) {
    PgRow cells(*res, i);
    RowReader r(cells);
    std::int64_t row = r.int64(0, "position");
    if (r.ok()) rows.push_back(row);
  }
  return rows;
}

std::expected<std::vector<AlertIndex>, Error> getAllAlertIndices() {
  auto alerts = loadAlerts(Texts::Skip);
  if (!alerts) return std::unexpected(databaseError("getAllAlertIndices", alerts.error()));
  std::vector<AlertIndex> out;
  out.reserve(alerts->size());
  for (const auto& a : *alerts) out.push_back({a.assetRowIndex, a.rowIndex});
  return out;
}

}  // namespace mibhost
