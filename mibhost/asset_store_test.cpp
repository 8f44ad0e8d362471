/*
 * Checks the fixed statement texts and how result rows become asset and alert records: which rows
 * convert, the numbers they keep, and what gets logged for rows that fail. The StoreTest fixture
 * captures every program log line in lines_, so a test can require silence or name the failing
 * column. The conversion functions take rows directly, so no database is needed.
 */
#include "mibhost/asset_store.h"

#include <gtest/gtest.h>

#include "common/program_log.h"

namespace mibhost {
namespace {

using std::nullopt;

// Collects log lines for the duration of a test.
class StoreTest : public ::testing::Test {
 protected:
  // Each log line is copied into lines_ through a lambda holding this. TearDown puts the stderr
  // sink back so that no sink still points at a finished fixture.
  void SetUp() override {
    common::setUpProgramLog(
        {.namesSource = true, .sinks = {[this](std::string_view l) { lines_.emplace_back(l); }}});
  }
  void TearDown() override {
    common::setUpProgramLog({.namesSource = true, .sinks = {common::stderrSink()}});
  }
  std::vector<std::string> lines_;
};

// Statements are compared byte for byte, tabs and newlines included. The shorter statement is
// matched whole; the longer ones are matched at their start, their end and one inner line.
TEST(StoreStatements, AreSentExactlyWithTheirTabsAndSpaces) {
  EXPECT_EQ(assetAlertsStatement(),
            "\n\t\tSELECT COALESCE(servicecode, '') as servicecode, "
            "\n\t\t       COALESCE(alias, '') as alias,"
            "\n\t\t       COALESCE(alertgeneratedon, 0) as alertgeneratedon,"
            "\n\t\t       COALESCE(statusdetail, '') as statusdetail"
            "\n\t\tFROM alert"
            "\n\t\tWHERE status = false AND assetid = $1"
            "\n\t\tORDER BY id"
            "\n\t");
  EXPECT_TRUE(allAlertsStatement().starts_with(
      "\n\t\tSELECT assetid, COALESCE(servicecode, '') as servicecode, \n\t\t       COALESCE"));
  EXPECT_TRUE(
      allAlertsStatement().ends_with("\n\t\tWHERE status = false\n\t\tORDER BY assetid, id\n\t"));
  const std::string& a = assetStatement();
  EXPECT_TRUE(
      a.starts_with("\n\t\tSELECT sa.id, sa.uuid, sa.node_name, sa.ip_address, sa.status,\n"));
  EXPECT_NE(a.find("\n\t\t            ELSE COALESCE((SELECT COUNT(*) FROM alert a WHERE a.assetid "
                   "= sa.id and a.status = false), 0)\n"),
            std::string::npos);
  EXPECT_TRUE(
      a.ends_with("\n\t\tLEFT JOIN tesselnms.m_category mc ON sa.category = mc.code"
                  "\n\t\tORDER BY sa.id\n\t"));
}

// The text "t" converts to true and "f" to false. A NULL uuid becomes "" and a NULL status becomes
// false, as in the second row. Nothing may be logged for these rows.
TEST_F(StoreTest, AssetRowsAreNumberedByPositionAndNullTolerant) {
  std::vector<Row> rows = {
      {"3", "u-3", "n3", "10.0.0.3", "t", "PLC", "1.3.6.1.9", "0"},
      {"7", nullopt, nullopt, nullopt, nullopt, "", "", "2"},
      {"12", "u-12", "n12", "10.0.0.7", "f", "", "", "1"},
  };
  auto assets = assetsFromRows(rows);
  ASSERT_EQ(assets.size(), 3u);
  EXPECT_EQ(assets[0].id, 3);
  EXPECT_EQ(assets[0].rowIndex, 1);
  EXPECT_TRUE(assets[0].status);
  EXPECT_EQ(assets[0].categoryOid, "1.3.6.1.9");
  EXPECT_EQ(assets[1].id, 7);
  EXPECT_EQ(assets[1].rowIndex, 2);
  EXPECT_FALSE(assets[1].status);
  EXPECT_EQ(assets[1].uuid, "");
  EXPECT_EQ(assets[1].alertCount, 2);
  EXPECT_EQ(assets[2].rowIndex, 3);
  EXPECT_EQ(assets[2].ipAddress, "10.0.0.7");
  EXPECT_TRUE(lines_.empty());
}

// The text "maybe" is not a boolean, so row 2 fails on status. The value 9999999999 does not fit
// the 32-bit alertCount, so row 3 fails on alert_count. The rows that survive keep positions 1 and
// 4, and one log line is written per failed row, in row order.
TEST_F(StoreTest, AnUnreadableAssetRowIsLoggedAndLeavesAGap) {
  std::vector<Row> rows = {
      {"1", "a", "", "", "t", "", "", "0"},
      {"2", "b", "", "", "maybe", "", "", "0"},
      {"3", "c", "", "", "f", "", "", "9999999999"},
      {"4", "d", "", "", "f", "", "", "0"},
  };
  auto assets = assetsFromRows(rows);
  ASSERT_EQ(assets.size(), 2u);
  EXPECT_EQ(assets[0].rowIndex, 1);
  EXPECT_EQ(assets[1].rowIndex, 4);
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_NE(lines_[0].find("Row scan error: column status"), std::string::npos) << lines_[0];
  EXPECT_NE(lines_[1].find("Row scan error: column alert_count"), std::string::npos) << lines_[1];
}

// In the single load, "not-a-number" fails row 2, while a NULL alertgeneratedon in row 3 reads as
// 0. assetId comes from the asset passed in. In the all-alerts load, numbering restarts for each
// asset, so asset 9's alert is 1. Rows whose asset is unknown or NULL are dropped without a log
// line, so lines_[1] comes from this load's row 2. The value 4294967296 exceeds 32 bits and still
// fits the 64-bit field.
TEST_F(StoreTest, BothAlertLoadsNumberEveryFetchedRowAlike) {
  ScadaAsset a5{.id = 5, .rowIndex = 1};
  ScadaAsset a9{.id = 9, .rowIndex = 3};
  // Asset 5's alerts in id order (17, 23, 40); the second cannot be read.
  std::vector<Row> single = {
      {"svc17", "al17", "1700000000", "d17"},
      {"svc23", "al23", "not-a-number", "d23"},
      {"svc40", "al40", nullopt, nullopt},
  };
  auto one = assetAlertsFromRows(a5, 1, single);
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[0].rowIndex, 1);
  EXPECT_EQ(one[1].rowIndex, 3);
  EXPECT_EQ(one[1].alertGeneratedOn, 0);
  EXPECT_EQ(one[1].assetId, 5);

  std::vector<Row> all = {
      {"5", "svc17", "al17", "1700000000", "d17"},
      {"5", "svc23", "al23", "not-a-number", "d23"},
      {"5", "svc40", "al40", nullopt, nullopt},
      {"6", "orphan", "", "0", ""},    // no such asset: dropped without a line
      {nullopt, "none", "", "0", ""},  // no asset id: dropped too, even beside an asset 0
      {"9", "svc1", "", "4294967296", ""},
  };
  auto every = allAlertsFromRows({ScadaAsset{.id = 0, .rowIndex = 0}, a5, a9}, all);
  std::vector<AlertIndex> idx;
  for (const auto& a : every) idx.push_back({a.assetRowIndex, a.rowIndex});
  EXPECT_EQ(idx, (std::vector<AlertIndex>{{1, 1}, {1, 3}, {3, 1}}));
  EXPECT_EQ(every[2].alertGeneratedOn, 4294967296);
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_NE(lines_[1].find("Alert row scan error: column alertgeneratedon"), std::string::npos);
}

// Two assets share id 4, and the alert takes the later asset's row, 2.
TEST_F(StoreTest, RepeatedAssetIdMapsToTheLaterRow) {
  std::vector<ScadaAsset> assets = {{.id = 4, .rowIndex = 1}, {.id = 4, .rowIndex = 2}};
  auto alerts = allAlertsFromRows(assets, {{"4", "s", "", "0", ""}});
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].assetRowIndex, 2);
}

}  // namespace
}  // namespace mibhost
