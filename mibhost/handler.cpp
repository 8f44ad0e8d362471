#include "mibhost/handler.h"

#include <algorithm>

#include "common/logf.h"
#include "mibhost/probes.h"

namespace mibhost {
namespace {

using agentx::VarBind;
using agentx::VarType;

VarBind integer(const Oid& oid, std::int32_t v) {
  return agentx::integerBind(oid, v);
}
// A text longer than kMaxTextBytes is cut to that length: served whole it could not pass
// through the master, and the row would stay unreachable for every walk.
VarBind octets(const Oid& oid, std::string s) {
  if (s.size() > kMaxTextBytes) {
    common::logf("  -> value of %s too large (%d bytes), cut to %d bytes", oidText(oid), s.size(),
                 kMaxTextBytes);
    s.resize(kMaxTextBytes);
  }
  return agentx::octetsBind(VarType::OctetString, oid, std::move(s));
}
VarBind exception(const Oid& oid, VarType t) {
  return agentx::emptyBind(t, oid);
}

std::int32_t low32(std::int64_t v) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
}

std::int32_t runMetric(std::uint32_t index) {
  switch (index) {
    case 1:
      return osUptimeSeconds();
    case 2:
      return rootDiskUsagePercent();
    case 3:
      return memoryUsedMb();
    case 4:
      return netprobeStatus();
    case 5:
      return memoryTotalMb();
    case 6:
      return memoryAvailableMb();
    case 7:
      return loadAverage();
    case 8:
      return runningProcesses();
    default:
      return 0;
  }
}

}  // namespace

const Oid& baseOid() {
  static const Oid base = [] {
    auto parsed = parseOid("1.3.6.1.4.1.58213.1");
    if (!parsed) std::abort();  // a constant; cannot happen
    return *parsed;
  }();
  return base;
}

Backend liveBackend() {
  return {
      .metric = runMetric,
      .hostname = getHostname,
      .assetCount = getAssetCount,
      .asset = getAsset,
      .alert = getAlert,
      .assetIndices = getAllAssetIndices,
      .alertIndices = getAllAlertIndices,
      .assetsAfter = getAssetsAfter,
      .alertsAfter = getAlertsAfter,
      .alertRowsAfter = getAlertAssetRowsAfter,
  };
}

namespace {

// The sub-identifiers read below are unsigned 32-bit, held wider so that %d prints them as
// such. `suffix` is the OID after the base, two sub-identifiers at least.

// base.1.0 to base.10.0: the eight probes, the host name and our version.
VarBind systemValue(const Backend& b, const Oid& oid, const Oid& suffix) {
  const std::uint64_t idx = suffix[0];
  if (suffix.size() != 2 || suffix[1] != 0) return exception(oid, VarType::NoSuchInstance);
  common::logf("  -> Returning system metric for index %d", idx);
  if (idx == 9) return octets(oid, b.hostname());
  if (idx == 10) return octets(oid, kVersion);
  return integer(oid, b.metric(static_cast<std::uint32_t>(idx)));
}

VarBind alertColumn(const Oid& oid, const Alert& alert, std::uint64_t column) {
  switch (column) {
    case 1:
      return octets(oid, alert.serviceCode);
    case 2:
      return octets(oid, alert.alias);
    case 3:
      return integer(oid, low32(alert.alertGeneratedOn));
    case 4:
      return octets(oid, alert.statusDetail);
    default:
      return exception(oid, VarType::NoSuchObject);
  }
}

// base.100.8.<asset row>.<alert row>.<column>: an open alert of an asset.
agentx::Answer alertValue(const Backend& b, const Oid& oid, const Oid& suffix) {
  if (suffix.size() != 5) return exception(oid, VarType::NoSuchInstance);
  const std::uint64_t assetRow = suffix[2], alertRow = suffix[3], column = suffix[4];
  auto read = b.alert(static_cast<std::int64_t>(assetRow), static_cast<std::int64_t>(alertRow));
  if (!read) return std::unexpected(read.error());
  const auto& alert = *read;
  if (!alert) {
    common::logf("  -> NoSuchInstance (alert asset=%d, row=%d not found)", assetRow, alertRow);
    return exception(oid, VarType::NoSuchInstance);
  }
  common::logf("  -> Returning alert column %d for asset %d, alert row %d", column, assetRow,
               alertRow);
  return alertColumn(oid, *alert, column);
}

VarBind assetColumn(const Oid& oid, const ScadaAsset& asset, std::uint64_t column) {
  switch (column) {
    case 1:
      return octets(oid, asset.uuid);
    case 2:
      return octets(oid, asset.nodeName);
    case 3:
      return octets(oid, asset.ipAddress);
    case 4:
      return integer(oid, asset.status ? 1 : 0);
    case 5:
      return octets(oid, asset.category);
    case 6:
      return octets(oid, asset.categoryOid);
    case 7:
      return integer(oid, asset.alertCount);
    default:
      return exception(oid, VarType::NoSuchObject);
  }
}

// base.100.0.0, the asset count, and base.100.<column>.<row>, a column of an asset.
agentx::Answer assetValue(const Backend& b, const Oid& oid, const Oid& suffix) {
  if (suffix.size() != 3) return exception(oid, VarType::NoSuchInstance);
  const std::uint64_t column = suffix[1], row = suffix[2];
  if (column == 0 && row == 0) {
    common::logf("  -> Returning total asset count");
    auto count = b.assetCount();
    if (!count) return std::unexpected(count.error());
    return integer(oid, *count);
  }
  auto read = b.asset(static_cast<std::int64_t>(row));
  if (!read) return std::unexpected(read.error());
  const auto& asset = *read;
  if (!asset) {
    common::logf("  -> NoSuchInstance (asset row=%d not found)", row);
    return exception(oid, VarType::NoSuchInstance);
  }
  common::logf("  -> Returning asset column %d for row %d", column, row);
  return assetColumn(oid, *asset, column);
}

}  // namespace

agentx::Answer getValue(const Backend& b, const Oid& oid) {
  common::logf("GET request for OID: %s", oidText(oid));
  const Oid& base = baseOid();
  if (!hasPrefix(oid, base)) {
    common::logf("  -> NoSuchObject (not under base)");
    return exception(oid, VarType::NoSuchObject);
  }
  Oid suffix(oid.begin() + static_cast<std::ptrdiff_t>(base.size()), oid.end());
  if (suffix.size() < 2) {
    common::logf("  -> NoSuchInstance (suffix len=%d)", suffix.size());
    return exception(oid, VarType::NoSuchInstance);
  }
  const std::uint64_t idx = suffix[0];
  if (idx >= 1 && idx <= 10) return systemValue(b, oid, suffix);
  if (idx != 100) return exception(oid, VarType::NoSuchObject);
  if (suffix[1] == 8) return alertValue(b, oid, suffix);
  return assetValue(b, oid, suffix);
}

namespace {

// The OIDs served for the current data, in ascending numeric order: the ten metrics, the asset
// count, each asset column for every asset row, then every alert with its four columns. Each
// is built only when asked for, so that finding the next one costs no list of them all.
class ServedOids {
 public:
  // The ten host values and the count alone, which need no table.
  ServedOids() = default;

  // Everything served, with the tables read now.
  static std::expected<ServedOids, Error> read(const Backend& b) {
    auto rows = b.assetIndices();
    if (!rows) return std::unexpected(rows.error());
    auto alerts = b.alertIndices();
    if (!alerts) return std::unexpected(alerts.error());
    return ServedOids(std::move(*rows), *alerts);
  }

 private:
  ServedOids(std::vector<std::int64_t> rows, const std::vector<AlertIndex>& alerts)
      : rows_(std::move(rows)) {
    // The alerts grouped by asset row, each group in the list's order and the groups in the
    // order of the asset rows; alerts of an asset row not listed are not served.
    std::vector<std::pair<std::int64_t, std::size_t>> placeOfRow;  // asset row, its place
    placeOfRow.reserve(rows_.size());
    for (std::size_t i = 0; i < rows_.size(); ++i) placeOfRow.emplace_back(rows_[i], i);
    std::sort(placeOfRow.begin(), placeOfRow.end());
    std::vector<std::pair<std::size_t, AlertIndex>> placed;
    for (const auto& a : alerts) {
      auto at = std::lower_bound(placeOfRow.begin(), placeOfRow.end(),
                                 std::pair<std::int64_t, std::size_t>(a.assetRow, 0));
      if (at != placeOfRow.end() && at->first == a.assetRow) placed.emplace_back(at->second, a);
    }
    std::stable_sort(placed.begin(), placed.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    alerts_.reserve(placed.size());
    for (const auto& p : placed) alerts_.push_back(p.second);
    // The store numbers asset rows ascending and alert rows ascending within an asset, so
    // the list is in order and bisection finds the first OID after a given one.
    auto sub = [](std::int64_t v) { return static_cast<std::uint32_t>(v); };
    ascending_ = std::is_sorted(rows_.begin(), rows_.end(),
                                [&](std::int64_t x, std::int64_t y) { return sub(x) < sub(y); }) &&
                 std::is_sorted(alerts_.begin(), alerts_.end(),
                                [&](const AlertIndex& x, const AlertIndex& y) {
                                  return std::pair(sub(x.assetRow), sub(x.alertRow)) <
                                         std::pair(sub(y.assetRow), sub(y.alertRow));
                                });
  }

 public:
  std::size_t size() const { return kFixed + kAssetColumns * rows_.size() + 4 * alerts_.size(); }

  // The i-th served OID, written over `out`.
  void at(std::size_t i, Oid& out) const {
    const Oid& base = baseOid();
    out.assign(base.begin(), base.end());
    auto add = [&](std::initializer_list<std::uint64_t> tail) {
      for (auto s : tail) out.push_back(static_cast<std::uint32_t>(s));
    };
    if (i < kMetrics) return add({i + 1, 0});
    if (i == kMetrics) return add({100, 0, 0});
    i -= kFixed;
    const std::size_t n = rows_.size();
    if (i < kAssetColumns * n)
      return add({100, i / n + 1, static_cast<std::uint64_t>(rows_[i % n])});
    i -= kAssetColumns * n;
    const AlertIndex& a = alerts_[i / 4];
    add({100, 8, static_cast<std::uint64_t>(a.assetRow), static_cast<std::uint64_t>(a.alertRow),
         i % 4 + 1});
  }

  // The first served OID after `from`, or at it with includeFrom; nothing when none is.
  std::optional<Oid> next(const Oid& from, bool includeFrom) const {
    Oid c;
    c.reserve(baseOid().size() + 5);
    auto qualifies = [&](std::size_t i) {
      at(i, c);
      int cmp = compareOid(c, from);
      return cmp > 0 || (cmp == 0 && includeFrom);
    };
    std::size_t first = 0;
    if (ascending_) {
      std::size_t past = size();
      while (first < past) {
        std::size_t mid = first + (past - first) / 2;
        if (qualifies(mid))
          past = mid;
        else
          first = mid + 1;
      }
    } else {
      while (first < size() && !qualifies(first)) ++first;
    }
    if (first == size()) return std::nullopt;
    at(first, c);
    return c;
  }

 private:
  static constexpr std::size_t kMetrics = 10;
  static constexpr std::size_t kFixed = kMetrics + 1;  // and the asset count
  static constexpr std::size_t kAssetColumns = 7;
  std::vector<std::int64_t> rows_;
  std::vector<AlertIndex> alerts_;
  bool ascending_ = true;
};

}  // namespace

std::expected<std::vector<Oid>, Error> candidateOids(const Backend& b) {
  auto served = ServedOids::read(b);
  if (!served) return std::unexpected(served.error());
  std::vector<Oid> out(served->size());
  for (std::size_t i = 0; i < out.size(); ++i) served->at(i, out[i]);
  return out;
}

namespace {

Oid under(const Oid& prefix, std::initializer_list<std::int64_t> tail) {
  Oid out = prefix;
  for (auto s : tail) out.push_back(static_cast<std::uint32_t>(s));
  return out;
}

// Which of the served OIDs prefix.x (x = 1, 2, ...), or the subtrees under them, qualify
// against `from`: none, or those from x = `first` on, where with `partial` only part of
// x = first's subtree does. `leaf`: prefix.x are the OIDs themselves.
struct Start {
  bool none = false;
  std::int64_t first = 1;
  bool partial = false;
};
Start startUnder(const Oid& prefix, const Oid& from, bool includeFrom, bool leaf) {
  const std::size_t n = prefix.size();
  Oid head(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(std::min(n, from.size())));
  const int cmp = compareOid(head, prefix);
  if (cmp > 0) return {.none = true};
  if (cmp < 0 || from.size() == n) return {};  // before all of them
  const std::int64_t x = from[n];
  const bool exact = from.size() == n + 1;
  if (leaf) return {.first = exact && includeFrom ? x : x + 1};
  return {.first = x, .partial = !exact};
}

// A table OID found by GETNEXT, with the row it was found in.
struct Found {
  Oid oid;
  std::optional<ScadaAsset> asset;
  std::optional<Alert> alert;
};

std::int64_t after(std::int64_t first) {
  return std::max<std::int64_t>(first - 1, 0);
}

// The first alert OID of the asset at `assetRow` from alert row `first` on, column 1.
std::expected<std::optional<Found>, Error> firstAlertFrom(const Backend& b, const Oid& p8,
                                                          std::int64_t assetRow,
                                                          std::int64_t first) {
  auto alerts = b.alertsAfter(assetRow, after(first), 1);
  if (!alerts) return std::unexpected(alerts.error());
  if (alerts->empty()) return std::nullopt;
  const Alert& a = alerts->front();
  return Found{under(p8, {assetRow, a.rowIndex, 1}), std::nullopt, a};
}

// The first served table OID after `from` (or at it, with includeFrom), which is past the
// count: the asset columns one after another, then the alerts by asset row and alert row.
// Each step reads the rows it needs alone.
std::expected<std::optional<Found>, Error> nextInTables(const Backend& b, const Oid& from,
                                                        bool includeFrom) {
  const Oid table = under(baseOid(), {100});
  for (std::int64_t column = 1; column <= 7; ++column) {
    const Oid p = under(table, {column});
    const Start s = startUnder(p, from, includeFrom, true);
    if (s.none) continue;
    auto rows = b.assetsAfter(after(s.first), 1);
    if (!rows) return std::unexpected(rows.error());
    // None left in this column: the next one starts over from its first row.
    if (!rows->empty()) return Found{under(p, {rows->front().rowIndex}), rows->front(), {}};
  }
  const Oid p8 = under(table, {8});
  const Start s = startUnder(p8, from, includeFrom, false);
  if (s.none) return std::nullopt;
  std::int64_t row = s.first;
  if (s.partial) {
    // Part of the alerts of asset row `row`: of alert row `s2.first` perhaps only some
    // columns, then the later alerts whole.
    const Oid p2 = under(p8, {row});
    const Start s2 = startUnder(p2, from, includeFrom, false);
    std::int64_t alertRow = s2.first;
    if (s2.partial) {
      const Oid p3 = under(p2, {alertRow});
      const std::int64_t column =
          std::max<std::int64_t>(startUnder(p3, from, includeFrom, true).first, 1);
      if (column <= 4) {
        auto alerts = b.alertsAfter(row, after(alertRow), 1);
        if (!alerts) return std::unexpected(alerts.error());
        if (!alerts->empty() && alerts->front().rowIndex == alertRow)
          return Found{under(p3, {column}), std::nullopt, alerts->front()};
      }
      ++alertRow;
    }
    auto found = firstAlertFrom(b, p8, row, alertRow);
    if (!found || *found) return found;
    ++row;
  }
  for (;;) {
    auto rows = b.alertRowsAfter(after(row), 1);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::nullopt;
    auto found = firstAlertFrom(b, p8, rows->front(), 1);
    if (!found || *found) return found;
    // Listed with alerts that are gone by now, or that cannot be read: the next row.
    row = rows->front() + 1;
  }
}

}  // namespace

agentx::Answer getNextValue(const Backend& b, const Oid& from, bool includeFrom, const Oid& to) {
  common::logf("GETNEXT request: from=%s includeFrom=%s to=%s", oidText(from),
               common::boolText(includeFrom), oidText(to));
  // Every table row sorts after the host values and the count: when one of those follows
  // `from`, it is the answer and no table is read.
  std::optional<Found> found;
  if (auto fixed = ServedOids().next(from, includeFrom)) {
    found = Found{*fixed, std::nullopt, std::nullopt};
  } else {
    auto inTables = nextInTables(b, from, includeFrom);
    if (!inTables) return std::unexpected(inTables.error());
    found = std::move(*inTables);
  }
  if (!found) {
    common::logf("  -> EndOfMIBView");
    return exception(from, VarType::EndOfMibView);
  }
  if (!to.empty() && compareOid(found->oid, to) >= 0) {
    common::logf("  -> out of range (to=%s)", oidText(to));
    common::logf("  -> EndOfMIBView");
    return exception(from, VarType::EndOfMibView);
  }
  common::logf("  -> returning %s", oidText(found->oid));
  // The value comes from the row just read, as a GET of it would serve it.
  Backend served = b;
  if (found->asset) {
    served.asset =
        [&b, &a = *found->asset](std::int64_t row) -> Backend::Read<std::optional<ScadaAsset>> {
      if (row == a.rowIndex) return a;
      return b.asset(row);
    };
  }
  if (found->alert) {
    served.alert = [&b, &a = *found->alert](
                       std::int64_t assetRow,
                       std::int64_t alertRow) -> Backend::Read<std::optional<Alert>> {
      if (assetRow == a.assetRowIndex && alertRow == a.rowIndex) return a;
      return b.alert(assetRow, alertRow);
    };
  }
  auto vb = getValue(served, found->oid);
  if (vb && (vb->type == VarType::NoSuchObject || vb->type == VarType::NoSuchInstance))
    return exception(from, VarType::EndOfMibView);
  return vb;
}

agentx::Answer TesselHandler::get(const Oid& oid) {
  static const Backend live = liveBackend();
  return getValue(live, oid);
}

agentx::Answer TesselHandler::getNext(const Oid& from, bool includeFrom, const Oid& to) {
  static const Backend live = liveBackend();
  return getNextValue(live, from, includeFrom, to);
}

}  // namespace mibhost
