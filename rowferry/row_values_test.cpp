#include "rowferry/row_values.h"

#include <gtest/gtest.h>

#include "rowferry/table_checks.h"

namespace rowferry {
namespace {

TEST(ValueKinds, FollowTheColumnType) {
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
      // A multi-byte character may be cut: bytes count, not characters.
      {std::string(36, 'd') + "éé" + std::string(5, 'e'), std::string(36, 'd') + "\xc3..."},
  };
  for (const auto& [text, sample] : cases)
    EXPECT_EQ(sampleText(Value{ValueKind::Text, text}), sample);
  EXPECT_EQ(sampleText(Value{}), "<nil>");
  EXPECT_EQ(
      valueListText({Value{ValueKind::Integer, "7"}, Value{}, Value{ValueKind::Boolean, "true"}}),
      "[7 <nil> true]");
  EXPECT_EQ(valueListText({}), "[]");
  EXPECT_FALSE(toParam(Value{}).has_value());
}

TEST(SplitTableName, TwoPartsGiveSchemaElsePublic) {
  struct Case {
    const char* name;
    const char* schema;
    const char* table;
  };
  const Case cases[] = {{"orders", "public", "orders"},
                        {"sales.orders", "sales", "orders"},
                        {"a.b.c", "public", "a.b.c"},
                        {"", "public", ""}};
  for (const auto& c : cases) {
    auto t = splitTableName(c.name);
    EXPECT_EQ(t.schema, c.schema) << c.name;
    EXPECT_EQ(t.table, c.table) << c.name;
  }
}

}  // namespace
}  // namespace rowferry
