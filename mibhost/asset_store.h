// The SCADA asset and open-alert tables of the `fieldbook` database, read afresh for every
// call over a connection of its own. Row numbers are positions in the current result.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "mibhost/error.h"

namespace mibhost {

inline constexpr const char* kConnectionString =
    "host=/var/run/postgresql dbname=fieldbook user=postgres sslmode=disable";

struct ScadaAsset {
  std::int64_t ID = 0;
  std::string UUID{};
  std::string NodeName{};
  std::string IPAddress{};
  bool Status = false;  // true: the asset is OK
  std::string Category{};
  std::string CategoryOID{};
  std::int32_t AlertCount = 0;
  std::int64_t RowIndex = 0;  // 1-based position in the asset result
};

struct Alert {
  std::int64_t AssetID = 0;
  std::int64_t AssetRowIndex = 0;
  std::string ServiceCode{};
  std::string Alias{};
  std::int64_t AlertGeneratedOn = 0;
  std::string StatusDetail{};
  std::int64_t RowIndex = 0;  // 1-based position among the open alerts of its asset
};

struct AlertIndex {
  std::int64_t AssetRow = 0;
  std::int64_t AlertRow = 0;
  bool operator==(const AlertIndex&) const = default;
};

// One result row as text values; nothing for NULL.
using Row = std::vector<std::optional<std::string>>;

// The statement texts exactly as sent.
const std::string& assetStatement();
const std::string& assetAlertsStatement();
const std::string& allAlertsStatement();

// Turning result rows into records. Every fetched row takes its number before it is
// converted, so a row that fails conversion (logged, skipped) leaves a gap that no other row
// fills, and the single-asset and all-alerts loads number every alert alike.
std::vector<ScadaAsset> assetsFromRows(const std::vector<Row>& rows);
std::vector<Alert> assetAlertsFromRows(const ScadaAsset& asset, std::int64_t assetRowIndex,
                                       const std::vector<Row>& rows);
std::vector<Alert> allAlertsFromRows(const std::vector<ScadaAsset>& assets,
                                     const std::vector<Row>& rows);

std::expected<std::vector<ScadaAsset>, Error> loadAllAssets();
std::optional<ScadaAsset> getAsset(std::int64_t rowIndex);
std::vector<std::int64_t> getAllAssetIndices();
std::int32_t getAssetCount();
std::expected<std::vector<Alert>, Error> loadAlertsForAssetRow(std::int64_t assetRowIndex);
std::expected<std::vector<Alert>, Error> loadAllAlerts();
std::optional<Alert> getAlert(std::int64_t assetRowIndex, std::int64_t alertRowIndex);
std::vector<AlertIndex> getAllAlertIndices();

}  // namespace mibhost
