// AgentX PDUs (RFC 2741) as plain records, with pure encode and decode functions over bytes.
//
// Every PDU starts with a 20-byte header:
//
//   +---------+---------+---------+----------+
//   | version |  type   |  flags  | reserved |   version 1; flags bit 4 (0x10) is
//   +---------+---------+---------+----------+   NETWORK_BYTE_ORDER, bit 3 (0x08)
//   |              session id                |   NON_DEFAULT_CONTEXT
//   +----------------------------------------+
//   |            transaction id              |   All multi-byte fields of the PDU are
//   +----------------------------------------+   big-endian when NETWORK_BYTE_ORDER is
//   |               packet id                |   set, little-endian otherwise.
//   +----------------------------------------+
//   |            payload length              |   bytes after the header, a multiple of 4
//   +----------------------------------------+
//
// Object identifier:
//   n_subid (1) | prefix (1) | include (1) | reserved (1) | n_subid sub-identifiers (4 each)
//   A non-zero prefix p stands for the leading 1.3.6.1.p; n_subid 0 with prefix 0 is the null OID.
// Octet string: length (4) | bytes, padded with zeros to a multiple of 4.
// Search range: start OID (its include byte counts) | end OID (null: no end).
// Variable binding: type (2) | reserved (2) | name OID | data as the type says:
//   Integer, Counter32, Gauge32, TimeTicks: 4 bytes; Counter64: 8 bytes;
//   OctetString, IpAddress, Opaque: octet string; ObjectIdentifier: OID;
//   Null, noSuchObject, noSuchInstance, endOfMibView: nothing.
//
// Payloads (the context octet string comes first when NON_DEFAULT_CONTEXT is set, in the PDUs
// marked [c]):
//   Open:      timeout (1) | reserved (3) | id OID | description octet string
//   Close:     reason (1) | reserved (3)
//   Register, Unregister [c]: timeout (1) | priority (1) | range_subid (1) | reserved (1) |
//              subtree OID | upper bound (4, only when range_subid is not 0)
//              (Unregister's timeout byte is reserved.)
//   Get, GetNext [c]: search ranges up to the end of the payload
//   GetBulk [c]: non_repeaters (2) | max_repetitions (2) | search ranges
//   TestSet [c]: variable bindings;  CommitSet, UndoSet, CleanupSet: empty
//   Response:  sysUpTime (4) | error (2) | index (2) | variable bindings
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mibhost/error.h"
#include "mibhost/oid.h"

namespace mibhost::agentx {

inline constexpr std::size_t kHeaderSize = 20;
// Response header fields before the bindings: sysUpTime (4), error (2), index (2).
inline constexpr std::size_t kResponseFixedSize = 8;
// Larger payloads are refused: no PDU of ours or of a master's comes near this.
inline constexpr std::uint32_t kMaxPayload = 1 << 20;
inline constexpr std::size_t kMaxSubids = 128;

inline constexpr std::uint8_t kFlagInstanceRegistration = 0x01;
inline constexpr std::uint8_t kFlagNonDefaultContext = 0x08;
inline constexpr std::uint8_t kFlagNetworkByteOrder = 0x10;

enum class PduType : std::uint8_t {
  Open = 1,
  Close = 2,
  Register = 3,
  Unregister = 4,
  Get = 5,
  GetNext = 6,
  GetBulk = 7,
  TestSet = 8,
  CommitSet = 9,
  UndoSet = 10,
  CleanupSet = 11,
  Notify = 12,
  Ping = 13,
  IndexAllocate = 14,
  IndexDeallocate = 15,
  AddAgentCaps = 16,
  RemoveAgentCaps = 17,
  Response = 18,
};

enum class VarType : std::uint16_t {
  Integer = 2,
  OctetString = 4,
  Null = 5,
  ObjectIdentifier = 6,
  IpAddress = 64,
  Counter32 = 65,
  Gauge32 = 66,
  TimeTicks = 67,
  Opaque = 68,
  Counter64 = 70,
  NoSuchObject = 128,
  NoSuchInstance = 129,
  EndOfMibView = 130,
};

// Response error codes used by the sub-agent side.
inline constexpr std::uint16_t kNoError = 0;
inline constexpr std::uint16_t kTooBig = 1;
inline constexpr std::uint16_t kGenErr = 5;
inline constexpr std::uint16_t kNotWritable = 17;
inline constexpr std::uint16_t kCommitFailed = 14;
inline constexpr std::uint16_t kUndoFailed = 15;

inline constexpr std::uint8_t kReasonShutdown = 5;

struct Header {
  std::uint8_t version = 1;
  PduType type = PduType::Response;
  std::uint8_t flags = 0;
  std::uint32_t sessionId = 0;
  std::uint32_t transactionId = 0;
  std::uint32_t packetId = 0;
  std::uint32_t payloadLength = 0;
};

struct SearchRange {
  Oid start{};
  bool include = false;
  Oid end{};  // empty: no end
};

// One binding; which value field counts depends on `type`.
struct VarBind {
  VarType type = VarType::Null;
  Oid name{};
  std::uint64_t number =
      0;  // Integer (as its 32-bit pattern), Counter32, Gauge32, TimeTicks, Counter64
  std::string octets{};  // OctetString, IpAddress, Opaque
  Oid oid{};             // ObjectIdentifier
};

// Bindings by kind (designated initializers of VarBind draw warnings from g++ 12).
inline VarBind numberBind(VarType type, Oid name, std::uint64_t number) {
  VarBind vb;
  vb.type = type;
  vb.name = std::move(name);
  vb.number = number;
  return vb;
}
inline VarBind integerBind(Oid name, std::int32_t v) {
  return numberBind(VarType::Integer, std::move(name), static_cast<std::uint32_t>(v));
}
inline VarBind octetsBind(VarType type, Oid name, std::string octets) {
  VarBind vb;
  vb.type = type;
  vb.name = std::move(name);
  vb.octets = std::move(octets);
  return vb;
}
// Null and the exceptions noSuchObject, noSuchInstance, endOfMibView: a name and no value.
inline VarBind emptyBind(VarType type, Oid name) {
  return numberBind(type, std::move(name), 0);
}

// Any PDU; the fields of its type are set, the others keep their defaults.
struct Pdu {
  Header header;
  std::optional<std::string> context{};  // set when NON_DEFAULT_CONTEXT is
  std::uint8_t timeout = 0;              // Open, Register
  Oid id{};                              // Open
  std::string description{};             // Open
  std::uint8_t reason = 0;               // Close
  std::uint8_t priority = 0;             // Register, Unregister
  std::uint8_t rangeSubid = 0;           // Register, Unregister
  Oid subtree{};                         // Register, Unregister
  bool subtreeInclude = false;           // Register, Unregister
  std::uint32_t upperBound = 0;          // Register, Unregister with rangeSubid
  std::uint16_t nonRepeaters = 0;        // GetBulk
  std::uint16_t maxRepetitions = 0;      // GetBulk
  std::vector<SearchRange> ranges{};     // Get, GetNext, GetBulk
  std::uint32_t sysUpTime = 0;           // Response
  std::uint16_t error = 0;               // Response
  std::uint16_t index = 0;               // Response
  std::vector<VarBind> varbinds{};       // Response, TestSet, Notify
};

// Reads the fixed header from the first 20 bytes, in the byte order its flags give.
std::expected<Header, Error> decodeHeader(std::span<const std::uint8_t> bytes);

// Decodes one whole PDU: header plus exactly payloadLength bytes.
std::expected<Pdu, Error> decodePdu(std::span<const std::uint8_t> bytes);

// Encodes a PDU, computing the payload length; multi-byte fields in the byte order that
// the header's NETWORK_BYTE_ORDER flag gives. OIDs are written in full (prefix 0).
std::vector<std::uint8_t> encodePdu(const Pdu& pdu);

// Bytes that `vb` takes in an encoded PDU (type, name and padded data).
std::size_t encodedSize(const VarBind& vb);

// The AgentX name of a Response error ("ErrorDuplicateRegistration", "ErrorUnknown (7)").
std::string errorName(std::uint16_t error);

}  // namespace mibhost::agentx
