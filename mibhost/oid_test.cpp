/*
 * Checks the dotted-text round trip and the rejection of malformed parts. It also checks that OIDs
 * are ordered by number, not as text, with prefixes first, and the prefix test.
 */
#include "mibhost/oid.h"

#include <gtest/gtest.h>

namespace mibhost {
namespace {

TEST(Oid, TextAndParse) {
  EXPECT_EQ(oidText({1, 3, 6, 1, 4294967295u}), "1.3.6.1.4294967295");
  EXPECT_EQ(oidText({}), "");
  EXPECT_EQ(parseOid("1.3.6.1.4.1.58213.1"), (Oid{1, 3, 6, 1, 4, 1, 58213, 1}));
  EXPECT_EQ(parseOid(".1.3"), (Oid{1, 3}));
  EXPECT_EQ(parseOid(""), Oid{});
  // Each input breaks one rule: an empty middle part, a trailing dot, a non-digit, a value past 32
  // bits, and a sign.
  for (const char* bad : {"1..3", "1.3.", "1.x", "4294967296", "-1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseOid(bad));
  }
}

TEST(Oid, CompareIsNumericWithPrefixesFirst) {
  struct Case {
    Oid a, b;
    int want;
  };
  // 9 before 10 and 10 before 100 show that the order is numeric, not textual. The length-only
  // cases fix where a prefix sorts.
  const Case cases[] = {
      {{1, 9, 0}, {1, 10, 0}, -1},
      {{1, 10, 0}, {1, 100, 0, 0}, -1},
      {{1, 3}, {1, 3, 0}, -1},
      {{1, 3, 0}, {1, 3}, 1},
      {{}, {1}, -1},
      {{}, {}, 0},
      {{4294967295u}, {1}, 1},
      {{1, 2, 3}, {1, 2, 3}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(oidText(c.a) + " vs " + oidText(c.b));
    EXPECT_EQ(compareOid(c.a, c.b), c.want);
  }
  EXPECT_TRUE(hasPrefix({1, 3, 6}, {1, 3}));
  // An OID counts as a prefix of itself.
  EXPECT_TRUE(hasPrefix({1, 3}, {1, 3}));
  EXPECT_FALSE(hasPrefix({1}, {1, 3}));
  EXPECT_FALSE(hasPrefix({1, 4, 6}, {1, 3}));
}

}  // namespace
}  // namespace mibhost
