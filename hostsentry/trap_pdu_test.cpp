/*
 * Tests the trap encoder and decoder: exact bytes for a whole message and for each value type,
 * long length forms, round trips, refusal of damaged inputs, and OID texts. encoded() turns an
 * encoding error into a test failure and yields empty bytes, and valueBytes() cuts the value
 * element out of a one-binding message by a fixed offset.
 */
#include "hostsentry/trap_pdu.h"

#include <gtest/gtest.h>

namespace hostsentry {
namespace {

Bytes encoded(const TrapMessage& m) {
  auto b = encodeTrapMessage(m);
  // The message is evaluated only when the encoding fails.
  EXPECT_TRUE(b) << b.error().message;
  return b ? *b : Bytes{};
}

// The contents of the binding value of a one-binding message: what follows the name.
Bytes valueBytes(const VarValue& v) {
  // The fixed offset of 26 holds only while every length fits in one byte, so the values passed
  // here must stay under 128 bytes of contents.
  Bytes all = encoded({"c", 1, {{".1.3", v}}});
  // 30 len 02 01 01 04 01 63 A7 len 02 01 01 02 01 00 02 01 00 30 len 30 len 06 01 2B
  return Bytes(all.begin() + 26, all.end());
}

TEST(TrapPdu, EncodesTheWholeMessageByteForByte) {
  TrapMessage m{
      "meadow", 1, {{".1.3.6.1.2.1.1.3.0", TimeTicks{5}}, {".1.3.6.1.4.1.58213.5.7000.4", 1}}};
  // Lengths add up: binding one is 2 + 13 = 15 bytes and binding two is 2 + 17 = 19, so the list
  // holds 34 (0x22); the PDU holds 3 + 6 + 2 + 34 = 45 (0x2D); the message holds 3 + 8 + 2 + 45 =
  // 58 (0x3A). 2B is 40 * 1 + 3, and 7000 is B6 58.
  const Bytes want = {
      0x30, 0x3A,                                     // message
      0x02, 0x01, 0x01,                               // version 1 (v2c)
      0x04, 0x06, 'm',  'e',  'a',  'd',  'o',  'w',  // community
      0xA7, 0x2D,                                     // SNMPv2-Trap-PDU
      0x02, 0x01, 0x01,                               // request-id
      0x02, 0x01, 0x00, 0x02, 0x01, 0x00,             // error-status, error-index
      0x30, 0x22,                                     // bindings
      0x30, 0x0D, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x03, 0x00,  // sysUpTime.0
      0x43, 0x01, 0x05,                                                        // TimeTicks 5
      0x30, 0x11, 0x06, 0x0C, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x83, 0xC6, 0x65,  // ...58213
      0x05, 0xB6, 0x58, 0x04,                                                  // .5.7000.4
      0x02, 0x01, 0x01,                                                        // INTEGER 1
  };
  EXPECT_EQ(encoded(m), want);
}

TEST(TrapPdu, ValueEncodings) {
  struct Case {
    const char* name;
    VarValue value;
    Bytes want;
  };
  // 128 needs a leading 00 to stay positive; 2.999 combines to 1079 (88 37), and 4294967295 takes
  // five 7-bit groups, the top one holding only 4 bits (8F).
  const Case cases[] = {
      {"integer 0", 0, {0x02, 0x01, 0x00}},
      {"integer 127", 127, {0x02, 0x01, 0x7F}},
      {"integer 128", 128, {0x02, 0x02, 0x00, 0x80}},
      {"integer -1", -1, {0x02, 0x01, 0xFF}},
      {"integer -129", -129, {0x02, 0x02, 0xFF, 0x7F}},
      {"integer max", INT32_MAX, {0x02, 0x04, 0x7F, 0xFF, 0xFF, 0xFF}},
      {"integer min", INT32_MIN, {0x02, 0x04, 0x80, 0x00, 0x00, 0x00}},
      {"ticks top bit", TimeTicks{0xFFFFFFFF}, {0x43, 0x05, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"ticks 256", TimeTicks{256}, {0x43, 0x02, 0x01, 0x00}},
      {"string", std::string("91.37%"), {0x04, 0x06, '9', '1', '.', '3', '7', '%'}},
      {"empty string", std::string(), {0x04, 0x00}},
      {"oid",
       ObjectId{".1.3.6.1.4.1.58213.3.7.99"},
       {0x06, 0x0B, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x83, 0xC6, 0x65, 0x03, 0x07, 0x63}},
      {"oid 2.x",
       ObjectId{"2.999.4294967295"},
       {0x06, 0x07, 0x88, 0x37, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(valueBytes(c.value), c.want);
  }
}

TEST(TrapPdu, LongLengthsUseTheLongForm) {
  // The message holds version 3 bytes, community 3 + 200 bytes and PDU 2 + 11 bytes, 219 in all;
  // the community header starts at index 6, after 30 81 DB and 02 01 01.
  Bytes b = encoded({std::string(200, 'x'), 7, {}});
  ASSERT_GE(b.size(), 9u);
  EXPECT_EQ((Bytes{b[0], b[1], b[2]}), (Bytes{0x30, 0x81, 0xDB}));  // 219 bytes follow
  EXPECT_EQ((Bytes{b[6], b[7], b[8]}), (Bytes{0x04, 0x81, 0xC8}));  // 200-byte community
  // 70000 needs three length bytes, and the decoder must accept that form too.
  Bytes big = encoded({"c", 7, {{".1.3", std::string(70000, 'y')}}});
  ASSERT_EQ(big[1], 0x83);  // three length bytes follow
  EXPECT_EQ(std::size_t{big[2]} << 16 | std::size_t{big[3]} << 8 | big[4], big.size() - 5);
  auto back = decodeTrapMessage(big);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(std::get<std::string>(back->bindings[0].value).size(), 70000u);
}

TEST(TrapPdu, DecodeGivesBackWhatWasEncoded) {
  TrapMessage m{"meadow",
                -5,
                {{".1.3.6.1.2.1.1.3.0", TimeTicks{1767225600}},
                 {".1.3.6.1.6.3.1.1.4.1.0", ObjectId{".1.3.6.1.4.1.58213.3.5.0"}},
                 {".1.3.6.1.4.1.58213.5.8000.1", std::string("tessel")},
                 {".1.3.6.1.4.1.58213.5.7000.1", std::string("eth0")},
                 {".1.3.6.1.4.1.58213.5.7000.2", std::string("143.20 Mbps")},
                 {".1.3.6.1.4.1.58213.5.7000.3", std::string("100.00 Mbps")},
                 {".1.3.6.1.4.1.58213.5.7000.4", 0}}};
  auto back = decodeTrapMessage(encoded(m));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, m);
}

TEST(TrapPdu, DecodeRefusesMalformedMessages) {
  Bytes good = encoded({"meadow", 1, {{".1.3.6.1.2.1.1.3.0", TimeTicks{5}}}});
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // Copies the good message with one byte replaced. Index 4 is the version value, 13 the PDU tag,
  // 20 the error-status value and size - 3 the TimeTicks tag; index 1 is the outer length, where
  // 7F claims more than is there and 80 is the indefinite form.
  auto with = [&](std::size_t at, std::uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  Bytes trailing = good;
  trailing.push_back(0);
  const Case cases[] = {
      {"empty", {}},
      {"truncated", Bytes(good.begin(), good.end() - 1)},
      {"trailing byte", trailing},
      {"version 0", with(4, 0x00)},
      {"get request instead of trap", with(13, 0xA0)},
      {"error-status set", with(20, 0x01)},
      {"value of unknown type", with(good.size() - 3, 0x41)},
      {"length past the end", with(1, 0x7F)},
      {"indefinite length", with(1, 0x80)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decodeTrapMessage(c.bytes));
  }
}

TEST(TrapPdu, OidTexts) {
  EXPECT_EQ(parseOid(".1.3.6.1"), (std::vector<std::uint32_t>{1, 3, 6, 1}));
  EXPECT_EQ(parseOid("1.3"), (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(formatOid(std::vector<std::uint32_t>{1, 3, 6}), ".1.3.6");
  // Each text is also refused by encodeTrapMessage, because the encoder parses every binding name.
  // "3.1" has a first arc above 2, "1.40" a second arc of 40 or more, "1.3.4294967296" an arc past
  // 32 bits, "2.4294967295" a sum 80 + Y past 32 bits, and "-1.3" a sign.
  for (const char* bad : {"", ".", "1", "1..3", "1.3.", "3.1", "1.40", "1.3.x", "1.3.4294967296",
                          "2.4294967295", "-1.3"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseOid(bad));
    EXPECT_FALSE(encodeTrapMessage({"c", 1, {{bad, 1}}}));
  }
}

}  // namespace
}  // namespace hostsentry
