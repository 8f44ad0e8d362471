/*
 * Checks kindOfType against fixed type OIDs and the text helpers against exact expected strings,
 * including the cut lengths, the escaping of line breaks and the long-value suffix.
 */
#include "rowferry/row_values.h"

#include <gtest/gtest.h>

namespace rowferry {
namespace {

TEST(ValueKinds, FollowTheColumnType) {
  // The last five OIDs are not among the named constants. They check that any other type falls
  // back to Bytes.
  const std::pair<unsigned, ValueKind> cases[] = {
      {16, ValueKind::Boolean},
      {21, ValueKind::Integer},
      {23, ValueKind::Integer},
      {20, ValueKind::Integer},
      {700, ValueKind::Double},
      {701, ValueKind::Double},
      {25, ValueKind::Text},
      {1043, ValueKind::Text},
      {18, ValueKind::Text},
      {17, ValueKind::Bytes},
      {1082, ValueKind::Timestamp},
      {1114, ValueKind::Timestamp},
      {1184, ValueKind::Timestamp},
      {1083, ValueKind::Timestamp},
      {1266, ValueKind::Timestamp},
      {1700, ValueKind::Bytes} /* numeric */,
      {1042, ValueKind::Bytes} /* character(n) */,
      {2950, ValueKind::Bytes} /* uuid */,
      {114, ValueKind::Bytes} /* json */,
      {1007, ValueKind::Bytes} /* int4[] */,
  };
  for (auto [oid, kind] : cases) EXPECT_EQ(kindOfType(oid), kind) << oid;
}

TEST(ValueText, SamplesAreCutAt37BytesPast40) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string(40, 'a'), std::string(40, 'a')},
      {std::string(41, 'b'), std::string(37, 'b') + "..."},
      {std::string(50, 'c'), std::string(37, 'c') + "..."},
      // Bytes count, not characters: a multi-byte character may be cut, and its lone byte is
      // shown escaped, so the log stays UTF-8.
      {std::string(36, 'd') + "éé" + std::string(5, 'e'), std::string(36, 'd') + "\\xC3..."},
      // A line feed cannot start a line of its own.
      {"one\ntwo", "one\\ntwo"},
  };
  // Each case goes through sampleText as a Text value; the kind does not change the cut.
  for (const auto& [text, sample] : cases)
    EXPECT_EQ(sampleText(Value{ValueKind::Text, text}), sample);
  EXPECT_EQ(sampleText(Value{}), "<nil>");
  EXPECT_EQ(
      valueListText({Value{ValueKind::Integer, "7"}, Value{}, Value{ValueKind::Boolean, "true"}}),
      "[7 <nil> true]");
  EXPECT_EQ(valueListText({}), "[]");
  // The line feed is escaped, so the second half cannot pass as a log line of its own. The
  // 2000-byte value is cut to 1024 bytes, followed by its length.
  EXPECT_EQ(valueListText({Value{ValueKind::Text, "a\n2026/01/01 00:00:00 ✅ forged"},
                           Value{ValueKind::Text, std::string(2000, 'x')}}),
            "[a\\n2026/01/01 00:00:00 ✅ forged " + std::string(1024, 'x') + "...(2000 bytes)]");
  EXPECT_EQ(displayText(Value{ValueKind::Text, "k\r\n"}), "k\\r\\n");
  // A NULL value becomes a parameter without a value.
  EXPECT_FALSE(toParam(Value{}).has_value());
}

}  // namespace
}  // namespace rowferry
