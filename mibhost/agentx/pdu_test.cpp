/*
 * Checks the AgentX PDU codec against byte images built by hand. Encode tests compare exact bytes
 * for Register, Open and Response. Decode tests read fields from big- and little-endian input with
 * OID prefixes, a context and a master's error. A round trip re-encodes decoded PDUs of seven
 * types, covering every binding type in both byte orders. Malformed inputs must fail with the
 * exact message given.
 */
#include "mibhost/agentx/pdu.h"

#include <gtest/gtest.h>

namespace mibhost::agentx {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Joins the pieces in the order given, so each expected image reads like the payload layout in
// pdu.h.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A little-endian header with the given type, flags and payload length.
Bytes leHeader(std::uint8_t type, std::uint8_t flags, std::uint8_t session, std::uint8_t packet,
               std::uint8_t length) {
  // Each one-byte value goes in the lowest byte of its little-endian 4-byte field. The transaction
  // id is always 7 (byte 8), so tests of PDUs whose transaction id is 0 overwrite want[8].
  return {1, type, flags, 0, session, 0, 0, 0, 7, 0, 0, 0, packet, 0, 0, 0, length, 0, 0, 0};
}

// The network-order twin of leHeader: flags are fixed at 0x10 and each value sits in the last byte
// of its field.
Bytes beHeader(std::uint8_t type, std::uint8_t session, std::uint8_t packet, std::uint8_t length) {
  return {1, type, 0x10, 0, 0, 0, 0, session, 0, 0, 0, 7, 0, 0, 0, packet, 0, 0, 0, length};
}

TEST(AgentxPdu, EncodesRegisterInLittleEndianWithFullOid) {
  Pdu p;
  p.header = {.type = PduType::Register, .sessionId = 3, .packetId = 1};
  p.timeout = 60;
  p.priority = 127;
  p.subtree = {1, 3, 6, 1, 4, 1, 58213, 1};
  // Payload length 40 is 4 bytes of timeout, priority, range_subid and reserved, plus the 4-byte
  // OID header, plus 8 sub-identifiers at 4 each. The prefix byte is 0 because the encoder writes
  // OIDs in full. 58213 is 0xE365, so it is written as 0x65, 0xE3. With rangeSubid 0, no upper
  // bound follows.
  Bytes want = concat({leHeader(3, 0, 3, 1, 40),
                       {60, 127, 0, 0},
                       {8, 0, 0, 0},
                       {1, 0, 0, 0, 3, 0, 0, 0, 6, 0, 0, 0, 1, 0, 0, 0},
                       {4, 0, 0, 0, 1, 0, 0, 0, 0x65, 0xE3, 0, 0, 1, 0, 0, 0}});
  // The PDU keeps the default transaction id 0, but leHeader wrote 7 there.
  want[8] = 0;  // transaction id 0
  EXPECT_EQ(encodePdu(p), want);
}

TEST(AgentxPdu, EncodesOpenWithNullIdAndEmptyDescription) {
  Pdu p;
  p.header = {.type = PduType::Open};
  p.timeout = 60;
  // Payload length 12 is timeout plus 3 reserved bytes, the null id OID (4 bytes) and the empty
  // description, which is just its zero length.
  Bytes want = concat({leHeader(1, 0, 0, 0, 12), {60, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}});
  want[8] = 0;
  EXPECT_EQ(encodePdu(p), want);
}

TEST(AgentxPdu, EncodesResponseBindingsWithPaddingAndExceptions) {
  Pdu p;
  p.header = {.type = PduType::Response, .sessionId = 2, .transactionId = 7, .packetId = 9};
  p.varbinds = {
      integerBind({1, 2}, -2),
      octetsBind(VarType::OctetString, {1}, "1.2.0"),
      emptyBind(VarType::NoSuchObject, {5}),
  };
  // Payload length 64 is 8 fixed bytes plus 20 for the Integer binding, plus 24 for the octet
  // string (5 bytes padded to 8), plus 12 for the exception binding, which has no data. -2 as a
  // 32-bit pattern is 0xFFFFFFFE.
  Bytes want =
      concat({leHeader(18, 0, 2, 9, 64),
              {0, 0, 0, 0, 0, 0, 0, 0},
              {2, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF},
              {4, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0, '1', '.', '2', '.', '0', 0, 0, 0},
              {128, 0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0}});
  EXPECT_EQ(encodePdu(p), want);
}

TEST(AgentxPdu, DecodesBigEndianGetNextWithPrefixAndInclude) {
  // start = 1.3.6.1.4.1.58213.1 written as prefix 4 with 1.58213.1, include 1; end null.
  Bytes bytes = concat({beHeader(6, 5, 11, 20),
                        {3, 4, 1, 0, 0, 0, 0, 1, 0, 0, 0xE3, 0x65, 0, 0, 0, 1},
                        {0, 0, 0, 0}});
  auto pdu = decodePdu(bytes);
  ASSERT_TRUE(pdu) << pdu.error().message;
  EXPECT_EQ(pdu->header.type, PduType::GetNext);
  EXPECT_EQ(pdu->header.sessionId, 5u);
  EXPECT_EQ(pdu->header.transactionId, 7u);
  EXPECT_EQ(pdu->header.packetId, 11u);
  ASSERT_EQ(pdu->ranges.size(), 1u);
  EXPECT_EQ(pdu->ranges[0].start, (Oid{1, 3, 6, 1, 4, 1, 58213, 1}));
  EXPECT_TRUE(pdu->ranges[0].include);
  EXPECT_TRUE(pdu->ranges[0].end.empty());
}

TEST(AgentxPdu, DecodesGetWithContextAndTwoRanges) {
  // Layout: the context "abc" is padded to 8 bytes. The first range starts at 1.3.6.1.4.9 (prefix
  // 4, subid 9) with a null end. The second runs from 1.2 to 3. Total 8+8+4+12+8 = 40.
  Bytes bytes = concat({leHeader(5, 0x08, 1, 2, 40),
                        {3, 0, 0, 0, 'a', 'b', 'c', 0},
                        {1, 4, 0, 0, 9, 0, 0, 0},
                        {0, 0, 0, 0},
                        {2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0},
                        {1, 0, 0, 0, 3, 0, 0, 0}});
  auto pdu = decodePdu(bytes);
  ASSERT_TRUE(pdu) << pdu.error().message;
  EXPECT_EQ(pdu->context, "abc");
  ASSERT_EQ(pdu->ranges.size(), 2u);
  EXPECT_EQ(pdu->ranges[0].start, (Oid{1, 3, 6, 1, 4, 9}));
  EXPECT_FALSE(pdu->ranges[0].include);
  EXPECT_EQ(pdu->ranges[1].start, (Oid{1, 2}));
  EXPECT_EQ(pdu->ranges[1].end, (Oid{3}));
}

TEST(AgentxPdu, DecodesMasterResponseWithError) {
  // The big-endian error bytes 0x01 0x07 give 263.
  Bytes bytes = concat({beHeader(18, 4, 1, 8), {0, 0, 0, 9, 0x01, 0x07, 0, 0}});
  auto pdu = decodePdu(bytes);
  ASSERT_TRUE(pdu) << pdu.error().message;
  EXPECT_EQ(pdu->sysUpTime, 9u);
  EXPECT_EQ(pdu->error, 263);
  EXPECT_EQ(errorName(pdu->error), "ErrorDuplicateRegistration");
}

TEST(AgentxPdu, DecodesGetBulkCountsInEitherOrder) {
  // The same counts (1 and 10) are laid out in both byte orders, followed by one range of two null
  // OIDs.
  Bytes le = concat({leHeader(7, 0, 1, 1, 12), {1, 0, 10, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}});
  Bytes be = concat({beHeader(7, 1, 1, 12), {0, 1, 0, 10}, {0, 0, 0, 0}, {0, 0, 0, 0}});
  for (const auto& bytes : {le, be}) {
    auto pdu = decodePdu(bytes);
    ASSERT_TRUE(pdu) << pdu.error().message;
    EXPECT_EQ(pdu->nonRepeaters, 1);
    EXPECT_EQ(pdu->maxRepetitions, 10);
    ASSERT_EQ(pdu->ranges.size(), 1u);
    EXPECT_TRUE(pdu->ranges[0].start.empty());
  }
}

// Each PDU is checked by re-encoding the decoded copy, so every field the encoder writes must
// survive. 0x80000000 carries the Integer sign bit, and the octet string holds a NUL byte.
TEST(AgentxPdu, RoundTripsEveryPduAndBindingTypeInBothByteOrders) {
  std::vector<VarBind> binds = {
      numberBind(VarType::Integer, {1, 3}, 0x80000000u),
      octetsBind(VarType::OctetString, {1, 3, 6, 1, 9}, std::string("a\0b", 3)),
      emptyBind(VarType::Null, {2}),
      emptyBind(VarType::ObjectIdentifier, {2}),
      octetsBind(VarType::IpAddress, {2}, std::string("\x0a\x00\x00\x07", 4)),
      numberBind(VarType::Counter32, {2}, 4000000000u),
      numberBind(VarType::Gauge32, {2}, 12),
      numberBind(VarType::TimeTicks, {2}, 100),
      octetsBind(VarType::Opaque, {2}, "xyzzy"),
      numberBind(VarType::Counter64, {2}, 0x0102030405060708ull),
      emptyBind(VarType::NoSuchObject, {2}),
      emptyBind(VarType::NoSuchInstance, {2}),
      emptyBind(VarType::EndOfMibView, {2}),
  };
  // emptyBind gave this ObjectIdentifier binding no value; it gets one here.
  binds[3].oid = {1, 3, 6, 1, 2, 1};
  std::vector<Pdu> pdus(7);
  pdus[0].header.type = PduType::Open, pdus[0].timeout = 60, pdus[0].id = {1, 2},
  pdus[0].description = "sub";
  pdus[1].header.type = PduType::Close, pdus[1].reason = kReasonShutdown;
  pdus[2].header.type = PduType::Register, pdus[2].priority = 127, pdus[2].rangeSubid = 8,
  pdus[2].subtree = {1, 3, 6, 1, 4, 1, 58213, 1}, pdus[2].upperBound = 20, pdus[2].context = "ctx";
  pdus[3].header.type = PduType::GetBulk, pdus[3].nonRepeaters = 2, pdus[3].maxRepetitions = 5,
  pdus[3].ranges = {{{1, 2}, true, {1, 3}}, {{4}, false, {}}};
  pdus[4].header.type = PduType::Response, pdus[4].sysUpTime = 5, pdus[4].error = 17,
  pdus[4].index = 2, pdus[4].varbinds = binds;
  pdus[5].header.type = PduType::TestSet, pdus[5].varbinds = binds;
  pdus[6].header.type = PduType::Unregister, pdus[6].priority = 1, pdus[6].subtree = {1, 9};
  for (std::uint8_t flags : {std::uint8_t{0}, kFlagNetworkByteOrder}) {
    for (auto p : pdus) {
      // The trace label is type*100 + flags, so Register in network order shows as 316.
      SCOPED_TRACE(static_cast<int>(p.header.type) * 100 + flags);
      p.header.flags = flags;
      p.header.sessionId = 0x01020304;
      p.header.packetId = 77;
      auto bytes = encodePdu(p);
      auto back = decodePdu(bytes);
      ASSERT_TRUE(back) << back.error().message;
      EXPECT_EQ(encodePdu(*back), bytes);
      EXPECT_EQ(back->header.sessionId, 0x01020304u);
      EXPECT_EQ(back->varbinds.size(), p.varbinds.size());
      EXPECT_EQ(back->ranges.size(), p.ranges.size());
      // The context must come back even though the flags set above hold only 0 or the byte-order
      // bit.
      EXPECT_EQ(back->context, p.context);
    }
  }
}

TEST(AgentxPdu, RefusesMalformedInput) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;
  };
  // Huge length: 0x10000000 is 268435456, far past kMaxPayload. OID cut short: n_subid 2 needs 8
  // bytes, but only 4 follow. OID too long: 129 is past kMaxSubids. Octet string beyond payload:
  // length 9 with 4 bytes left. Close: its payload is 4 bytes, so the extra 4 are trailing.
  const Case cases[] = {
      {"short header", {1, 5, 0, 0}, "truncated PDU header"},
      {"version 2", concat({{2, 5, 0, 0}, Bytes(16, 0)}), "unsupported AgentX version 2"},
      {"type 19", concat({{1, 19, 0, 0}, Bytes(16, 0)}), "unknown PDU type 19"},
      {"length not a multiple of 4", leHeader(5, 0, 0, 0, 6),
       "payload length 6 is not a multiple of 4"},
      {"length beyond bytes", leHeader(5, 0, 0, 0, 8), "payload length 8 does not match 0 bytes"},
      {"huge length", concat({{1, 5, 0, 0}, Bytes(12, 0), {0, 0, 0, 0x10}}),
       "payload of 268435456 bytes"},
      {"OID cut short", concat({leHeader(5, 0, 0, 0, 8), {2, 0, 0, 0, 1, 0, 0, 0}}),
       "truncated PDU"},
      {"OID too long", concat({leHeader(5, 0, 0, 0, 4), {129, 0, 0, 0}}),
       "OID with 129 sub-identifiers"},
      {"octet string beyond payload",
       concat({leHeader(18, 0, 0, 0, 24),
               Bytes(8, 0),
               {4, 0, 0, 0, 0, 0, 0, 0},
               {9, 0, 0, 0},
               {0, 0, 0, 0}}),
       "truncated PDU"},
      {"unknown binding type",
       concat({leHeader(18, 0, 0, 0, 16), Bytes(8, 0), {99, 0, 0, 0, 0, 0, 0, 0}}),
       "unknown variable binding type 99"},
      {"close with trailing bytes", concat({leHeader(2, 0, 0, 0, 8), Bytes(8, 0)}),
       "trailing bytes after the PDU"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pdu = decodePdu(c.bytes);
    ASSERT_FALSE(pdu);
    EXPECT_EQ(pdu.error().message, c.error);
  }
}

// Named codes appear at 256, 262 and 268. Both 17 and 269 fall back to "ErrorUnknown" with the
// number in parentheses.
TEST(AgentxPdu, NamesResponseErrors) {
  EXPECT_EQ(errorName(256), "ErrorOpenFailed");
  EXPECT_EQ(errorName(262), "ErrorUnsupportedContext");
  EXPECT_EQ(errorName(268), "ErrorProcessing");
  EXPECT_EQ(errorName(17), "ErrorUnknown (17)");
  EXPECT_EQ(errorName(269), "ErrorUnknown (269)");
}

}  // namespace
}  // namespace mibhost::agentx
