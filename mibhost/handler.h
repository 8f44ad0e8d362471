// The request handler: the OID layout with GET, and the GETNEXT walk order, over the probes
// and the store.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mibhost/agentx/session.h"
#include "mibhost/asset_store.h"
#include "mibhost/oid.h"

namespace mibhost {

inline constexpr const char* kVersion = "1.2.0";

// The longest text served: a Response holding one such value stays within the master's
// 64 KiB, and snmpd's SNMP answer within a UDP datagram.
inline constexpr std::size_t kMaxTextBytes = 60000;

// 1.3.6.1.4.1.58213.1, built once from its dotted text.
const Oid& baseOid();

// Where the handler's values come from; tests put stand-ins here.
struct Backend {
  std::function<std::int32_t(std::uint32_t index)> metric;  // probes of base.1.0 to base.8.0
  std::function<std::string()> hostname;
  std::function<std::int32_t()> assetCount;
  std::function<std::optional<ScadaAsset>(std::int64_t row)> asset;
  std::function<std::optional<Alert>(std::int64_t assetRow, std::int64_t alertRow)> alert;
  std::function<std::vector<std::int64_t>()> assetIndices;
  std::function<std::vector<AlertIndex>()> alertIndices;
};

// The probes and the `fieldbook` store.
Backend liveBackend();

// GET of one OID: a value binding named by `oid`, or noSuchObject / noSuchInstance.
agentx::VarBind getValue(const Backend& b, const Oid& oid);

// GETNEXT of one search range: the value of the first served OID after `from` (or at it,
// with includeFrom) and before `to` (empty: no end), or endOfMibView named by `from`.
agentx::VarBind getNextValue(const Backend& b, const Oid& from, bool includeFrom, const Oid& to);

// The OIDs served for the current data, in ascending numeric order. GETNEXT does not build
// this list: it bisects it, building only the OIDs it compares.
std::vector<Oid> candidateOids(const Backend& b);

// Serves every request with the live backend; holds no state.
struct TesselHandler : agentx::Handler {
  agentx::VarBind get(const Oid& oid) override;
  agentx::VarBind getNext(const Oid& from, bool includeFrom, const Oid& to) override;
};

}  // namespace mibhost
