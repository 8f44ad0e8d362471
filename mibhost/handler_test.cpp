/*
 * Tests GET and GETNEXT of the handler against an in-memory Backend whose lambdas read a FakeData
 * held by the fixture, and records every log line so each test can check both the binding and the
 * decision lines. SetUp fills three assets and three alerts, then builds the backend over them;
 * later changes to data_ are seen without rebuilding it. GETNEXT is checked against a plain scan
 * of candidateOids, both with the rows as first set up and after they are renumbered with gaps. A
 * `down` flag makes every table lookup fail, so tests can show the error reaching the caller while
 * the ten host values, which read no table, are still served.
 */
#include "mibhost/handler.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/program_log.h"

namespace mibhost {
namespace {

using agentx::VarBind;
using agentx::VarType;

// Appends `tail` to the base OID; base({}) is the base itself, whose suffix is empty and so too
// short for GET.
Oid base(std::initializer_list<std::uint32_t> tail) {
  Oid o = baseOid();
  o.insert(o.end(), tail);
  return o;
}

// A store of assets and alerts in memory, with the same row numbering as the database one.
struct FakeData {
  std::vector<ScadaAsset> assets;
  std::vector<Alert> alerts;
  // While set, every lookup except metric and hostname returns kDown instead of reading the
  // vectors.
  bool down = false;
  int metricCalls = 0;
};

// The error every table lookup returns while `down` is set; tests compare its message with that of
// the failed request.
const Error kDown("connection to server on socket \"/var/run/postgresql/.s.PGSQL.5432\" failed");

// With `down` set, every table lookup fails as a database that cannot be reached does.
Backend fakeBackend(FakeData& d) {
  // Each lambda captures `d` by reference, so the FakeData must outlive the Backend, and edits
  // made after it is built (renumbered rows, cleared vectors, `down`) take effect at once.
  return {
      .metric =
          [&d](std::uint32_t i) {
            ++d.metricCalls;
            // Index times 11: base.1.0 serves 11 and base.3.0 serves 33.
            return static_cast<std::int32_t>(i * 11);
          },
      .hostname = [] { return std::string("fieldhost"); },
      .assetCount = [&d]() -> Backend::Read<std::int32_t> {
        if (d.down) return std::unexpected(kDown);
        return static_cast<std::int32_t>(d.assets.size());
      },
      .asset = [&d](std::int64_t r) -> Backend::Read<std::optional<ScadaAsset>> {
        if (d.down) return std::unexpected(kDown);
        // Rows are matched by rowIndex, not by place, so after renumbering to 1, 4 and 9 a lookup
        // of row 2 finds nothing.
        for (const auto& a : d.assets)
          if (a.rowIndex == r) return a;
        return std::nullopt;
      },
      .alert = [&d](std::int64_t ar, std::int64_t r) -> Backend::Read<std::optional<Alert>> {
        if (d.down) return std::unexpected(kDown);
        for (const auto& a : d.alerts)
          if (a.assetRowIndex == ar && a.rowIndex == r) return a;
        return std::nullopt;
      },
      .assetIndices = [&d]() -> Backend::Read<std::vector<std::int64_t>> {
        if (d.down) return std::unexpected(kDown);
        std::vector<std::int64_t> out;
        for (const auto& a : d.assets) out.push_back(a.rowIndex);
        return out;
      },
      .alertIndices = [&d]() -> Backend::Read<std::vector<AlertIndex>> {
        if (d.down) return std::unexpected(kDown);
        std::vector<AlertIndex> out;
        for (const auto& a : d.alerts) out.push_back({a.assetRowIndex, a.rowIndex});
        return out;
      },
      .assetsAfter = [&d](std::int64_t after,
                          std::size_t limit) -> Backend::Read<std::vector<ScadaAsset>> {
        if (d.down) return std::unexpected(kDown);
        std::vector<ScadaAsset> out;
        for (const auto& a : d.assets)
          if (a.rowIndex > after) out.push_back(a);
        // Sorted by row and cut to `limit`; the handler asks for one, so this yields the smallest
        // row above `after`, or none.
        std::sort(out.begin(), out.end(),
                  [](const auto& x, const auto& y) { return x.rowIndex < y.rowIndex; });
        if (out.size() > limit) out.resize(limit);
        return out;
      },
      // Of the rows listed among the assets only, as the store reads each asset's alerts by
      // its id.
      .alertsAfter = [&d](std::int64_t assetRow, std::int64_t after,
                          std::size_t limit) -> Backend::Read<std::vector<Alert>> {
        if (d.down) return std::unexpected(kDown);
        std::vector<Alert> out;
        // An asset row with no asset gives no alerts, so the alert of row 5 in the second check is
        // never reached by GETNEXT, just as ServedOids drops alerts of unlisted rows.
        if (std::none_of(d.assets.begin(), d.assets.end(),
                         [&](const auto& a) { return a.rowIndex == assetRow; }))
          return out;
        for (const auto& a : d.alerts)
          if (a.assetRowIndex == assetRow && a.rowIndex > after) out.push_back(a);
        std::sort(out.begin(), out.end(),
                  [](const auto& x, const auto& y) { return x.rowIndex < y.rowIndex; });
        if (out.size() > limit) out.resize(limit);
        return out;
      },
      .alertRowsAfter = [&d](std::int64_t after,
                             std::size_t limit) -> Backend::Read<std::vector<std::int64_t>> {
        if (d.down) return std::unexpected(kDown);
        std::vector<std::int64_t> out;
        // Only listed asset rows with at least one alert are returned; row 5, which has an alert
        // but no asset, never appears.
        for (const auto& a : d.assets)
          if (a.rowIndex > after && std::any_of(d.alerts.begin(), d.alerts.end(), [&](auto& x) {
                return x.assetRowIndex == a.rowIndex;
              }))
            out.push_back(a.rowIndex);
        std::sort(out.begin(), out.end());
        if (out.size() > limit) out.resize(limit);
        return out;
      },
  };
}

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The search for ": " starts at offset 20, and what follows the first one found there is kept;
    // the trailing newline is dropped so lines compare with plain strings.
    common::setUpProgramLog({.namesSource = true, .sinks = {[this](std::string_view l) {
                                                    // Keep the message only: drop the date, time
                                                    // and source prefix.
                                                    auto at = l.find(": ", 20);
                                                    std::string m(l.substr(at + 2));
                                                    if (!m.empty() && m.back() == '\n')
                                                      m.pop_back();
                                                    lines_.push_back(m);
                                                  }}});
    // Rows 1 to 3 with no gaps; only row 1 sets the address and category, so the other rows serve
    // those columns as empty texts.
    data_.assets = {
        {.id = 3,
         .uuid = "u3",
         .nodeName = "pump-3",
         .ipAddress = "10.0.0.7",
         .status = true,
         .category = "PLC",
         .categoryOid = "1.3.6.1.4.1.9",
         .alertCount = 0,
         .rowIndex = 1},
        {.id = 7,
         .uuid = "u7",
         .nodeName = "valve-7",
         .status = false,
         .alertCount = 2,
         .rowIndex = 2},
        {.id = 12,
         .uuid = "u12",
         .nodeName = "tank-12",
         .status = false,
         .alertCount = 1,
         .rowIndex = 3},
    };
    // 2147483648 is 2^31, one past the int32 range, so column 3 of alert 2.1 checks the cut to the
    // low 32 bits; asset 2 has alert rows 1 and 2, asset 3 alert row 1.
    data_.alerts = {
        {.assetId = 7,
         .assetRowIndex = 2,
         .serviceCode = "S1",
         .alias = "a1",
         .alertGeneratedOn = 2147483648LL,
         .statusDetail = "d1",
         .rowIndex = 1},
        {.assetId = 7, .assetRowIndex = 2, .serviceCode = "S2", .rowIndex = 2},
        {.assetId = 12,
         .assetRowIndex = 3,
         .serviceCode = "S3",
         .alertGeneratedOn = 1700000000,
         .rowIndex = 1},
    };
    backend_ = fakeBackend(data_);
  }
  // The sink set in SetUp captures `this`, which is gone after the test, so logging is sent back
  // to stderr.
  void TearDown() override {
    common::setUpProgramLog({.namesSource = true, .sinks = {common::stderrSink()}});
  }

  // Clears lines_ so only this request's lines are compared; on an error the expectation fails and
  // an empty binding is returned so the test goes on.
  VarBind get(const Oid& oid) {
    lines_.clear();
    auto vb = getValue(backend_, oid);
    EXPECT_TRUE(vb) << vb.error().message;
    return vb.value_or(VarBind{});
  }
  VarBind next(const Oid& from, bool include = false, const Oid& to = {}) {
    lines_.clear();
    auto vb = getNextValue(backend_, from, include, to);
    EXPECT_TRUE(vb) << vb.error().message;
    return vb.value_or(VarBind{});
  }

  FakeData data_;
  Backend backend_;
  std::vector<std::string> lines_;
};

TEST_F(HandlerTest, GetServesMetricsWithTheirTypes) {
  VarBind up = get(base({1, 0}));
  EXPECT_EQ(up.type, VarType::Integer);
  EXPECT_EQ(up.number, 11u);
  EXPECT_EQ(up.name, base({1, 0}));
  EXPECT_EQ(lines_, (std::vector<std::string>{"GET request for OID: 1.3.6.1.4.1.58213.1.1.0",
                                              "  -> Returning system metric for index 1"}));
  VarBind host = get(base({9, 0}));
  EXPECT_EQ(host.type, VarType::OctetString);
  EXPECT_EQ(host.octets, "fieldhost");
  VarBind version = get(base({10, 0}));
  EXPECT_EQ(version.octets, "1.2.0");
}

TEST_F(HandlerTest, GetExceptionsAndTheirLogLines) {
  struct Case {
    Oid oid;
    VarType type;
    std::vector<std::string> decision;  // lines after the request line
  };
  const std::vector<Case> cases = {
      {base({1}), VarType::NoSuchInstance, {"  -> NoSuchInstance (suffix len=1)"}},
      {base({}), VarType::NoSuchInstance, {"  -> NoSuchInstance (suffix len=0)"}},
      {base({1, 1}), VarType::NoSuchInstance, {}},
      {base({1, 0, 0}), VarType::NoSuchInstance, {}},
      {base({100, 1, 1, 0}), VarType::NoSuchInstance, {}},
      {base({11, 0}), VarType::NoSuchObject, {}},
      {base({0, 0}), VarType::NoSuchObject, {}},
      {base({101, 0}), VarType::NoSuchObject, {}},
      {{1, 3, 6, 1, 4, 1, 58213}, VarType::NoSuchObject, {"  -> NoSuchObject (not under base)"}},
      {{1, 3, 6, 1, 2, 1, 1, 1, 0}, VarType::NoSuchObject, {"  -> NoSuchObject (not under base)"}},
      {base({100, 2, 9}), VarType::NoSuchInstance, {"  -> NoSuchInstance (asset row=9 not found)"}},
      {base({100, 9, 9}), VarType::NoSuchInstance, {"  -> NoSuchInstance (asset row=9 not found)"}},
      {base({100, 9, 1}), VarType::NoSuchObject, {"  -> Returning asset column 9 for row 1"}},
      {base({100, 0, 2}), VarType::NoSuchObject, {"  -> Returning asset column 0 for row 2"}},
      {base({100, 8, 2, 1}), VarType::NoSuchInstance, {}},
      {base({100, 8, 2, 3, 1}),
       VarType::NoSuchInstance,
       {"  -> NoSuchInstance (alert asset=2, row=3 not found)"}},
      {base({100, 8, 2, 1, 5}),
       VarType::NoSuchObject,
       {"  -> Returning alert column 5 for asset 2, alert row 1"}},
      // Sub-identifiers print unsigned.
      {base({100, 2, 4294967295u}),
       VarType::NoSuchInstance,
       {"  -> NoSuchInstance (asset row=4294967295 not found)"}},
      {base({100, 8, 3000000000u, 2147483648u, 1}),
       VarType::NoSuchInstance,
       {"  -> NoSuchInstance (alert asset=3000000000, row=2147483648 not found)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(oidText(c.oid));
    VarBind vb = get(c.oid);
    EXPECT_EQ(vb.type, c.type);
    EXPECT_EQ(vb.name, c.oid);
    std::vector<std::string> want = {"GET request for OID: " + oidText(c.oid)};
    want.insert(want.end(), c.decision.begin(), c.decision.end());
    EXPECT_EQ(lines_, want);
  }
}

TEST_F(HandlerTest, GetServesAssetAndAlertColumns) {
  // Three assets in data_, read through assetCount.
  EXPECT_EQ(get(base({100, 0, 0})).number, 3u);
  EXPECT_EQ(lines_.back(), "  -> Returning total asset count");
  EXPECT_EQ(get(base({100, 3, 1})).octets, "10.0.0.7");
  EXPECT_EQ(lines_.back(), "  -> Returning asset column 3 for row 1");
  EXPECT_EQ(get(base({100, 4, 1})).number, 1u);
  EXPECT_EQ(get(base({100, 4, 2})).number, 0u);
  EXPECT_EQ(get(base({100, 6, 1})).octets, "1.3.6.1.4.1.9");
  EXPECT_EQ(get(base({100, 7, 2})).number, 2u);
  VarBind at = get(base({100, 8, 2, 1, 3}));
  EXPECT_EQ(at.type, VarType::Integer);
  // low32(2147483648) keeps the bit pattern 0x80000000, which as int32 is -2147483648.
  EXPECT_EQ(static_cast<std::int32_t>(at.number), INT32_MIN);  // 2^31 comes out as -2^31
  EXPECT_EQ(lines_.back(), "  -> Returning alert column 3 for asset 2, alert row 1");
  EXPECT_EQ(static_cast<std::int32_t>(get(base({100, 8, 3, 1, 3})).number), 1700000000);
  EXPECT_EQ(get(base({100, 8, 2, 2, 1})).octets, "S2");
}

TEST_F(HandlerTest, AnOverlongTextIsCutWithALineNamingItsOid) {
  // Exactly kMaxTextBytes is served whole with no cut line; one byte more is cut. Through GETNEXT
  // the cut line comes last because the value is served by the GET that follows.
  data_.assets[0].nodeName = std::string(kMaxTextBytes, 'n');
  data_.assets[1].nodeName = std::string(kMaxTextBytes + 1, 'm');
  EXPECT_EQ(get(base({100, 2, 1})).octets.size(), kMaxTextBytes);
  EXPECT_EQ(lines_.back(), "  -> Returning asset column 2 for row 1");
  VarBind cut = next(base({100, 2, 1}));
  EXPECT_EQ(cut.name, base({100, 2, 2}));
  EXPECT_EQ(cut.octets, std::string(kMaxTextBytes, 'm'));
  EXPECT_EQ(
      lines_.back(),
      "  -> value of 1.3.6.1.4.1.58213.1.100.2.2 too large (60001 bytes), cut to 60000 bytes");
}

TEST_F(HandlerTest, CandidatesFollowNumericOrder) {
  auto c = candidateOids(backend_).value();
  // 11 fixed OIDs, 7 columns of 3 rows and 4 columns of 3 alerts: 44.
  EXPECT_EQ(c.size(), 11u + 7 * 3 + 4 * 3);
  for (std::size_t i = 1; i < c.size(); ++i) EXPECT_LT(compareOid(c[i - 1], c[i]), 0) << i;
  // Column c of row r sits at 11 + 3(c-1) + (r-1): base.100.2.1 at 14; the alerts start at 11 + 21
  // = 32, and alert 2.2 four places later at 36.
  EXPECT_EQ(c[8], base({9, 0}));
  EXPECT_EQ(c[9], base({10, 0}));
  EXPECT_EQ(c[10], base({100, 0, 0}));
  EXPECT_EQ(c[11], base({100, 1, 1}));
  EXPECT_EQ(c[14], base({100, 2, 1}));
  EXPECT_EQ(c[32], base({100, 8, 2, 1, 1}));
  EXPECT_EQ(c[36], base({100, 8, 2, 2, 1}));
  EXPECT_EQ(c.back(), base({100, 8, 3, 1, 4}));
}

// GETNEXT reads only the rows from where it starts; it must choose exactly what a scan of the
// whole list in order would, for starts on, between, before and after the served OIDs, with
// gaps in the asset rows and in the alert rows, and alerts of an unlisted row.
TEST_F(HandlerTest, GetNextChoosesWhatAScanOfTheListWould) {
  // Starts are fixed points around the tree plus, for each served OID, the OID itself, its parent,
  // a child, and its last sub-identifier one less and one more.
  auto check = [&] {
    const auto all = candidateOids(backend_).value();
    std::vector<Oid> starts = {{},
                               {1, 3, 6, 1, 4, 1, 58213},
                               base({}),
                               base({0}),
                               base({100}),
                               base({100, 8}),
                               base({100, 9}),
                               base({101}),
                               base({4294967295u})};
    for (const auto& c : all) {
      starts.push_back(c);
      Oid shorter(c.begin(), c.end() - 1);
      starts.push_back(shorter);
      Oid longer = c;
      longer.push_back(0);
      starts.push_back(longer);
      Oid below = c;
      --below.back();
      starts.push_back(below);
      Oid above = c;
      ++above.back();
      starts.push_back(above);
    }
    for (const auto& from : starts) {
      for (bool include : {false, true}) {
        SCOPED_TRACE(oidText(from) + (include ? " included" : ""));
        // The reference answer: the first OID in candidateOids order after `from`, or at it with
        // include.
        const Oid* want = nullptr;
        for (const auto& c : all) {
          int cmp = compareOid(c, from);
          if (cmp > 0 || (cmp == 0 && include)) {
            want = &c;
            break;
          }
        }
        VarBind vb = next(from, include);
        if (want == nullptr) {
          EXPECT_EQ(vb.type, VarType::EndOfMibView);
        } else {
          EXPECT_EQ(vb.name, *want);
        }
      }
    }
  };
  check();
  // Rows 1, 4 and 9 (the others could not be read), and an alert of row 5, which is not listed.
  data_.assets[1].rowIndex = 4;
  data_.assets[2].rowIndex = 9;
  data_.alerts = {{.assetRowIndex = 4, .rowIndex = 1},
                  {.assetRowIndex = 4, .rowIndex = 3},
                  {.assetRowIndex = 5, .rowIndex = 1},
                  {.assetRowIndex = 9, .rowIndex = 2}};
  check();
  // The last alert is row 2 of asset row 9, column 4.
  EXPECT_EQ(candidateOids(backend_).value().back(), base({100, 8, 9, 2, 4}));
}

TEST_F(HandlerTest, GetNextSteps) {
  struct Case {
    Oid from;
    bool include;
    Oid want;
  };
  const std::vector<Case> cases = {
      {base({}), false, base({1, 0})},
      {{1, 3, 6, 1, 4, 1, 58213}, false, base({1, 0})},
      {{}, false, base({1, 0})},
      {base({1, 0}), false, base({2, 0})},
      {base({1, 0}), true, base({1, 0})},
      {base({1}), false, base({1, 0})},
      {base({9, 0}), false, base({10, 0})},
      {base({10, 0}), false, base({100, 0, 0})},
      {base({100, 0, 0}), false, base({100, 1, 1})},
      {base({100, 1, 3}), false, base({100, 2, 1})},
      {base({100, 7, 3}), false, base({100, 8, 2, 1, 1})},
      {base({100, 8, 2, 1, 4}), false, base({100, 8, 2, 2, 1})},
      {base({100, 8, 2, 2, 4}), false, base({100, 8, 3, 1, 1})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(oidText(c.from));
    VarBind vb = next(c.from, c.include);
    EXPECT_EQ(vb.name, c.want);
    EXPECT_NE(vb.type, VarType::EndOfMibView);
  }
  // Past the last OID the answer is EndOfMibView, named by `from` rather than by any served OID.
  VarBind last = next(base({100, 8, 3, 1, 4}));
  EXPECT_EQ(last.type, VarType::EndOfMibView);
  EXPECT_EQ(last.name, base({100, 8, 3, 1, 4}));
}

TEST_F(HandlerTest, GetNextLogsItsDecisionThenTheGetLines) {
  // The GETNEXT line and its choice come first, then the lines of the GET that serves the value.
  next(base({1, 0}));
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "GETNEXT request: from=1.3.6.1.4.1.58213.1.1.0 includeFrom=false to=",
                        "  -> returning 1.3.6.1.4.1.58213.1.2.0",
                        "GET request for OID: 1.3.6.1.4.1.58213.1.2.0",
                        "  -> Returning system metric for index 2"}));
  // 58213.2 sorts after the whole base 58213.1, so neither the fixed OIDs nor any table has one
  // after it.
  VarBind after = next({1, 3, 6, 1, 4, 1, 58213, 2});
  EXPECT_EQ(after.type, VarType::EndOfMibView);
  EXPECT_EQ(lines_.back(), "  -> EndOfMIBView");
  // The found OID 2.0 equals `to`, and the range excludes its end; with `to` at 3.0 it lies before
  // the end and is served.
  VarBind ranged = next(base({1, 0}), false, base({2, 0}));
  EXPECT_EQ(ranged.type, VarType::EndOfMibView);
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "GETNEXT request: from=1.3.6.1.4.1.58213.1.1.0 includeFrom=false "
                        "to=1.3.6.1.4.1.58213.1.2.0",
                        "  -> out of range (to=1.3.6.1.4.1.58213.1.2.0)", "  -> EndOfMIBView"}));
  EXPECT_EQ(next(base({1, 0}), false, base({3, 0})).name, base({2, 0}));
}

TEST_F(HandlerTest, WalkWithoutDataEndsAfterTheCount) {
  // With no rows the walk visits the ten host values and the count, which is still served as 0.
  data_.assets.clear();
  data_.alerts.clear();
  Oid at = base({});
  std::vector<Oid> walked;
  for (;;) {
    VarBind vb = next(at);
    if (vb.type == VarType::EndOfMibView) break;
    walked.push_back(vb.name);
    at = vb.name;
  }
  ASSERT_EQ(walked.size(), 11u);
  EXPECT_EQ(walked.back(), base({100, 0, 0}));
}

// Tables that cannot be read are not empty tables: every request that needs them fails (the
// master answers genErr), while the host values, which need none, are still served.
TEST_F(HandlerTest, ADatabaseThatCannotBeReadFailsTheRequestsUnderTheTables) {
  data_.down = true;
  Oid at = base({});
  // base.1.0 to base.10.0 are found among the fixed OIDs, and their values need no table, so they
  // pass while `down` is set.
  for (int i = 1; i <= 10; ++i) {
    at = next(at).name;
    EXPECT_EQ(at, base({static_cast<std::uint32_t>(i), 0}));
  }
  // From base.10.0 the next OID is the count, which is fixed but whose value needs assetCount, so
  // that request fails too.
  const Oid kUnderTables[] = {base({10, 0}), base({100, 0, 0}), base({100, 2, 1}),
                              base({100, 8, 2, 1, 4})};
  for (const auto& from : kUnderTables) {
    SCOPED_TRACE(oidText(from));
    auto vb = getNextValue(backend_, from, false, {});
    ASSERT_FALSE(vb);
    EXPECT_EQ(vb.error().message, kDown.message);
  }
  for (const auto& oid : {base({100, 0, 0}), base({100, 2, 1}), base({100, 8, 2, 1, 1})}) {
    SCOPED_TRACE(oidText(oid));
    EXPECT_FALSE(getValue(backend_, oid));
  }
  // The metric probe reads no table: 3 × 11.
  EXPECT_EQ(get(base({3, 0})).number, 33u);
}

// The value comes from the row GETNEXT found, not from a second read that could find the row
// gone; a row listed with alerts that are gone by then is passed over.
TEST_F(HandlerTest, GetNextServesTheRowItFound) {
  Backend b = backend_;
  // Later reads find every row gone; the value must come from the row GETNEXT already holds, which
  // getNextValue puts in place of these two lookups for that row only.
  b.asset = [](std::int64_t) { return std::optional<ScadaAsset>(); };
  b.alert = [](std::int64_t, std::int64_t) { return std::optional<Alert>(); };
  auto vb = getNextValue(b, base({100, 0, 0}), false, {});
  ASSERT_TRUE(vb);
  EXPECT_EQ(vb->name, base({100, 1, 1}));
  EXPECT_EQ(vb->octets, "u3");
  vb = getNextValue(b, base({100, 7, 3}), false, {});
  ASSERT_TRUE(vb);
  EXPECT_EQ(vb->name, base({100, 8, 2, 1, 1}));
  EXPECT_EQ(vb->octets, "S1");

  b.alertRowsAfter = [](std::int64_t after,
                        std::size_t) -> Backend::Read<std::vector<std::int64_t>> {
    // Every row of the three, with alerts or not.
    if (after >= 3) return std::vector<std::int64_t>{};
    return std::vector<std::int64_t>{after + 1};
  };
  vb = getNextValue(b, base({100, 7, 3}), false, {});
  ASSERT_TRUE(vb);
  EXPECT_EQ(vb->name, base({100, 8, 2, 1, 1}));
  vb = getNextValue(b, base({100, 8, 3, 1, 4}), false, {});
  ASSERT_TRUE(vb);
  EXPECT_EQ(vb->type, VarType::EndOfMibView);
}

}  // namespace
}  // namespace mibhost
