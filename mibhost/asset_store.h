// The SCADA asset and open-alert tables of the `fieldbook` database, read afresh for every
// call over a connection of its own. Row numbers are positions in the current result.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "mibhost/error.h"

namespace mibhost {

inline constexpr const char* kConnectionString =
    "host=/var/run/postgresql dbname=fieldbook user=postgres sslmode=disable";
// A server that accepts but does not answer holds a request no longer than this.
inline constexpr std::chrono::seconds kConnectTimeout{5};

struct ScadaAsset {
  std::int64_t id = 0;
  std::string uuid{};
  std::string nodeName{};
  std::string ipAddress{};
  bool status = false;  // true: the asset is OK
  std::string category{};
  std::string categoryOid{};
  std::int32_t alertCount = 0;
  std::int64_t rowIndex = 0;  // 1-based position in the asset result
};

struct Alert {
  std::int64_t assetId = 0;
  std::int64_t assetRowIndex = 0;
  std::string serviceCode{};
  std::string alias{};
  std::int64_t alertGeneratedOn = 0;
  std::string statusDetail{};
  std::int64_t rowIndex = 0;  // 1-based position among the open alerts of its asset
};

struct AlertIndex {
  std::int64_t assetRow = 0;
  std::int64_t alertRow = 0;
  bool operator==(const AlertIndex&) const = default;
};

// One result row as text values; nothing for NULL.
using Row = std::vector<std::optional<std::string>>;

// The statement texts exactly as sent.
const std::string& assetStatement();
const std::string& assetAlertsStatement();
const std::string& allAlertsStatement();
// What the requests send: the rows at positions $1 + 1 to $1 + $2; the columns that decide
// whether a row converts, for the count; the open alerts of asset id $1 at positions $2 + 1
// to $2 + $3; the positions of the first $2 assets after position $1 with open alerts.
const std::string& assetPageStatement();
const std::string& assetCountStatement();
const std::string& assetAlertPageStatement();
const std::string& alertAssetRowsStatement();

// Turning result rows into records. Every fetched row takes its number before it is
// converted, so a row that fails conversion (logged, skipped) leaves a gap that no other row
// fills, and the single-asset and all-alerts loads number every alert alike.
std::vector<ScadaAsset> assetsFromRows(const std::vector<Row>& rows);
std::vector<Alert> assetAlertsFromRows(const ScadaAsset& asset, std::int64_t assetRowIndex,
                                       const std::vector<Row>& rows);
std::vector<Alert> allAlertsFromRows(const std::vector<ScadaAsset>& assets,
                                     const std::vector<Row>& rows);

// Every load's connection is closed once its result is read. With deferCloses(true) (on
// the thread that serves requests) the close of the last two waits for closeDeferred(), so
// that a request's answer waits for none: the service calls it once the answer is sent.
void deferCloses(bool on);
void closeDeferred();

// The lookups behind the requests. A database error is logged ("Database error in
// getAssetCount: ...") and returned: tables that cannot be read are not empty tables.
std::expected<std::vector<ScadaAsset>, Error> loadAllAssets();
std::expected<std::optional<ScadaAsset>, Error> getAsset(std::int64_t rowIndex);
// The walk's reads, each of the rows it needs alone (and of the rows before them no more than
// their count), so that a step costs about the same at any table size: up to `limit` assets
// of rows above `afterRow`; up to `limit` open alerts of the asset at `assetRow` of alert rows
// above `afterRow`; up to `limit` rows above `afterRow` of assets with open alerts. In row
// order, without the rows that fail conversion.
std::expected<std::vector<ScadaAsset>, Error> getAssetsAfter(std::int64_t afterRow,
                                                             std::size_t limit);
std::expected<std::vector<Alert>, Error> getAlertsAfter(std::int64_t assetRow,
                                                        std::int64_t afterRow, std::size_t limit);
std::expected<std::vector<std::int64_t>, Error> getAlertAssetRowsAfter(std::int64_t afterRow,
                                                                       std::size_t limit);
std::expected<std::vector<std::int64_t>, Error> getAllAssetIndices();
std::expected<std::int32_t, Error> getAssetCount();
std::expected<std::vector<Alert>, Error> loadAlertsForAssetRow(std::int64_t assetRowIndex);
std::expected<std::vector<Alert>, Error> loadAllAlerts();
std::expected<std::optional<Alert>, Error> getAlert(std::int64_t assetRowIndex,
                                                    std::int64_t alertRowIndex);
std::expected<std::vector<AlertIndex>, Error> getAllAlertIndices();

}  // namespace mibhost
