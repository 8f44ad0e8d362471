// The SNMPv2c trap message in BER (RFC 1901, RFC 3416), as pure functions over bytes.
//
// Every element is tag (1 byte), length, contents. A length below 128 is one byte; a longer
// one is 0x80 | n followed by n big-endian bytes (we write n <= 4).
//
//   Message        30 len  version   02 01 01            (1 = SNMPv2c)
//                          community 04 len <bytes>
//                          PDU       A7 len ...          (SNMPv2-Trap-PDU, [7])
//   PDU contents           request-id   02 len <int32>
//                          error-status 02 01 00
//                          error-index  02 01 00
//                          bindings     30 len VarBind...
//   VarBind        30 len  name  06 len <OID>
//                          value one of
//                                02 len <int32>          INTEGER
//                                04 len <bytes>          OCTET STRING
//                                06 len <OID>            OBJECT IDENTIFIER
//                                43 len <uint32>         TimeTicks (application 3)
//
// INTEGER contents are minimal two's complement big-endian; TimeTicks the same, so a value
// with the top bit set gets a leading 00. An OID's first two arcs X.Y are one
// sub-identifier 40X+Y; each sub-identifier is base 128, high bit set on all but its last
// byte.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"

namespace hostsentry {

using Bytes = std::vector<std::uint8_t>;

// Dotted decimal with or without a leading dot: ".1.3.6.1.2.1.1.3.0".
struct ObjectId {
  std::string dotted;
  bool operator==(const ObjectId&) const = default;
};

struct TimeTicks {
  std::uint32_t ticks = 0;
  bool operator==(const TimeTicks&) const = default;
};

// INTEGER, OCTET STRING, OBJECT IDENTIFIER or TimeTicks.
using VarValue = std::variant<std::int32_t, std::string, ObjectId, TimeTicks>;

struct VarBind {
  std::string oid;  // dotted, with a leading dot
  VarValue value;
  bool operator==(const VarBind&) const = default;
};

struct TrapMessage {
  std::string community;
  std::int32_t requestId = 0;
  std::vector<VarBind> bindings;
  bool operator==(const TrapMessage&) const = default;
};

// Arcs of a dotted OID; at least two, the first 0-2, the second below 40 unless the first
// is 2, every arc within 32 bits.
std::expected<std::vector<std::uint32_t>, common::Error> parseOid(std::string_view dotted);

// ".1.3.6..." from arcs.
std::string formatOid(std::span<const std::uint32_t> arcs);

// The whole message; an error only for an OID that parseOid refuses.
std::expected<Bytes, common::Error> encodeTrapMessage(const TrapMessage& m);

// Reads a message as encodeTrapMessage writes it (version 1, PDU [7], error fields 0).
// OIDs come back with a leading dot.
std::expected<TrapMessage, common::Error> decodeTrapMessage(std::span<const std::uint8_t> bytes);

}  // namespace hostsentry
