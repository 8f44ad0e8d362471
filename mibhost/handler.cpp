#include "mibhost/handler.h"

#include <map>

#include "mibhost/log.h"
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
    logf("  -> value of %s too large (%d bytes), cut to %d bytes", oidText(oid), s.size(),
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
      return memoryUsedMB();
    case 4:
      return netprobeStatus();
    case 5:
      return memoryTotalMB();
    case 6:
      return memoryAvailableMB();
    case 7:
      return loadAverage();
    case 8:
      return runningProcesses();
    default:
      return 0;
  }
}

}  // namespace

const Oid& baseOID() {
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
  };
}

VarBind getValue(const Backend& b, const Oid& oid) {
  logf("GET request for OID: %s", oidText(oid));
  const Oid& base = baseOID();
  if (!hasPrefix(oid, base)) {
    logf("  -> NoSuchObject (not under base)");
    return exception(oid, VarType::NoSuchObject);
  }
  Oid suffix(oid.begin() + static_cast<std::ptrdiff_t>(base.size()), oid.end());
  if (suffix.size() < 2) {
    logf("  -> NoSuchInstance (suffix len=%d)", suffix.size());
    return exception(oid, VarType::NoSuchInstance);
  }
  // Sub-identifiers are unsigned 32-bit; held wider so that %d prints them as such.
  const std::uint64_t idx = suffix[0];

  if (idx >= 1 && idx <= 10) {
    if (suffix.size() != 2 || suffix[1] != 0) return exception(oid, VarType::NoSuchInstance);
    logf("  -> Returning system metric for index %d", idx);
    if (idx == 9) return octets(oid, b.hostname());
    if (idx == 10) return octets(oid, kVersion);
    return integer(oid, b.metric(static_cast<std::uint32_t>(idx)));
  }

  if (idx != 100) return exception(oid, VarType::NoSuchObject);
  const std::uint64_t column = suffix[1];
  if (column == 8) {
    if (suffix.size() != 5) return exception(oid, VarType::NoSuchInstance);
    const std::uint64_t assetRow = suffix[2], alertRow = suffix[3], alertColumn = suffix[4];
    auto alert = b.alert(static_cast<std::int64_t>(assetRow), static_cast<std::int64_t>(alertRow));
    if (!alert) {
      logf("  -> NoSuchInstance (alert asset=%d, row=%d not found)", assetRow, alertRow);
      return exception(oid, VarType::NoSuchInstance);
    }
    logf("  -> Returning alert column %d for asset %d, alert row %d", alertColumn, assetRow,
         alertRow);
    switch (alertColumn) {
      case 1:
        return octets(oid, alert->serviceCode);
      case 2:
        return octets(oid, alert->alias);
      case 3:
        return integer(oid, low32(alert->alertGeneratedOn));
      case 4:
        return octets(oid, alert->statusDetail);
      default:
        return exception(oid, VarType::NoSuchObject);
    }
  }

  if (suffix.size() != 3) return exception(oid, VarType::NoSuchInstance);
  const std::uint64_t row = suffix[2];
  if (column == 0 && row == 0) {
    logf("  -> Returning total asset count");
    return integer(oid, b.assetCount());
  }
  auto asset = b.asset(static_cast<std::int64_t>(row));
  if (!asset) {
    logf("  -> NoSuchInstance (asset row=%d not found)", row);
    return exception(oid, VarType::NoSuchInstance);
  }
  logf("  -> Returning asset column %d for row %d", column, row);
  switch (column) {
    case 1:
      return octets(oid, asset->uuid);
    case 2:
      return octets(oid, asset->nodeName);
    case 3:
      return octets(oid, asset->ipAddress);
    case 4:
      return integer(oid, asset->status ? 1 : 0);
    case 5:
      return octets(oid, asset->category);
    case 6:
      return octets(oid, asset->categoryOid);
    case 7:
      return integer(oid, asset->alertCount);
    default:
      return exception(oid, VarType::NoSuchObject);
  }
}

std::vector<Oid> candidateOIDs(const Backend& b) {
  const Oid& base = baseOID();
  auto under = [&](std::initializer_list<std::uint64_t> tail) {
    Oid o = base;
    for (auto s : tail) o.push_back(static_cast<std::uint32_t>(s));
    return o;
  };
  std::vector<Oid> out;
  for (std::uint32_t i = 1; i <= 10; ++i) out.push_back(under({i, 0}));
  out.push_back(under({100, 0, 0}));
  auto assetRows = b.assetIndices();
  auto alertIndices = b.alertIndices();
  for (std::uint32_t column = 1; column <= 7; ++column)
    for (auto r : assetRows) out.push_back(under({100, column, static_cast<std::uint64_t>(r)}));
  std::map<std::int64_t, std::vector<std::int64_t>> alertsOfAsset;
  for (const auto& ai : alertIndices) alertsOfAsset[ai.assetRow].push_back(ai.alertRow);
  for (auto r : assetRows) {
    auto group = alertsOfAsset.find(r);
    if (group == alertsOfAsset.end()) continue;
    for (auto a : group->second)
      for (std::uint64_t k = 1; k <= 4; ++k)
        out.push_back(
            under({100, 8, static_cast<std::uint64_t>(r), static_cast<std::uint64_t>(a), k}));
  }
  return out;
}

VarBind getNextValue(const Backend& b, const Oid& from, bool includeFrom, const Oid& to) {
  logf("GETNEXT request: from=%s includeFrom=%s to=%s", oidText(from), boolText(includeFrom),
       oidText(to));
  const Oid* chosen = nullptr;
  auto candidates = candidateOIDs(b);
  for (const auto& c : candidates) {
    int cmp = compareOID(c, from);
    if (cmp > 0 || (cmp == 0 && includeFrom)) {
      chosen = &c;
      break;
    }
  }
  if (chosen == nullptr) {
    logf("  -> EndOfMIBView");
    return exception(from, VarType::EndOfMibView);
  }
  if (!to.empty() && compareOID(*chosen, to) >= 0) {
    logf("  -> out of range (to=%s)", oidText(to));
    logf("  -> EndOfMIBView");
    return exception(from, VarType::EndOfMibView);
  }
  logf("  -> returning %s", oidText(*chosen));
  VarBind vb = getValue(b, *chosen);
  if (vb.type == VarType::NoSuchObject || vb.type == VarType::NoSuchInstance)
    return exception(from, VarType::EndOfMibView);
  return vb;
}

VarBind TesselHandler::Get(const Oid& oid) {
  static const Backend live = liveBackend();
  return getValue(live, oid);
}

VarBind TesselHandler::GetNext(const Oid& from, bool includeFrom, const Oid& to) {
  static const Backend live = liveBackend();
  return getNextValue(live, from, includeFrom, to);
}

}  // namespace mibhost
