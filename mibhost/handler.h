// The request handler: the OID layout with GET, and the GETNEXT walk order, over the probes
// and the store.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mibhost/agentx/answer.h"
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
// The table lookups fail when the database cannot be read; the request then fails too.
struct Backend {
  template <class T>
  using Read = std::expected<T, Error>;
  std::function<std::int32_t(std::uint32_t index)> metric;  // probes of base.1.0 to base.8.0
  std::function<std::string()> hostname;
  std::function<Read<std::int32_t>()> assetCount;
  std::function<Read<std::optional<ScadaAsset>>(std::int64_t row)> asset;
  std::function<Read<std::optional<Alert>>(std::int64_t assetRow, std::int64_t alertRow)> alert;
  std::function<Read<std::vector<std::int64_t>>()> assetIndices;
  std::function<Read<std::vector<AlertIndex>>()> alertIndices;
  // What GETNEXT reads: the rows after a given one only (see getAssetsAfter and the others).
  std::function<Read<std::vector<ScadaAsset>>(std::int64_t afterRow, std::size_t limit)>
      assetsAfter;
  std::function<Read<std::vector<Alert>>(std::int64_t assetRow, std::int64_t afterRow,
                                         std::size_t limit)>
      alertsAfter;
  std::function<Read<std::vector<std::int64_t>>(std::int64_t afterRow, std::size_t limit)>
      alertRowsAfter;
};

// The probes and the `fieldbook` store.
Backend liveBackend();

// GET of one OID: a value binding named by `oid`, or noSuchObject / noSuchInstance; an error
// when the tables it needs cannot be read.
agentx::Answer getValue(const Backend& b, const Oid& oid);

// GETNEXT of one search range: the value of the first served OID after `from` (or at it,
// with includeFrom) and before `to` (empty: no end), or endOfMibView named by `from`; an
// error when the tables cannot be read (never an early end of the view). The ten host
// values and the count come before every table row, so finding one of them reads no table.
agentx::Answer getNextValue(const Backend& b, const Oid& from, bool includeFrom, const Oid& to);

// The OIDs served for the current data, in ascending numeric order. GETNEXT does not build
// this list: it reads only the rows at and after the one it starts from.
std::expected<std::vector<Oid>, Error> candidateOids(const Backend& b);

// Serves every request with the live backend; holds no state between requests. The
// database connections of a request are closed after its answer has been sent.
struct TesselHandler : agentx::Handler {
  TesselHandler() { deferCloses(true); }
  ~TesselHandler() override { deferCloses(false); }
  TesselHandler(const TesselHandler&) = delete;
  TesselHandler& operator=(const TesselHandler&) = delete;
  agentx::Answer get(const Oid& oid) override;
  agentx::Answer getNext(const Oid& from, bool includeFrom, const Oid& to) override;
  void answered() override { closeDeferred(); }
};

}  // namespace mibhost
