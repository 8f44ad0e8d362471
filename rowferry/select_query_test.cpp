/*
 * Checks buildSelectQuery by comparing the SQL it generates, as whole strings, with the expected
 * text. One case covers the usual two-column table, and a table of edge cases covers a name,
 * condition or batch size that is passed through unchanged.
 */
#include "rowferry/select_query.h"

#include <gtest/gtest.h>

namespace rowferry {
namespace {

// Two field_map entries, the second an expression, so that both positional items and aliases
// appear.
TableConfig orders() {
  TableConfig t;
  t.name = "sales.orders";
  t.keyField = "id";
  t.fieldMap = {{"order_no", "number"}, {"total", "amount * 100"}};
  return t;
}

// The expected strings show the batch picked by key with byte sizes, and then the rows read by key
// with xmin.
TEST(BuildSelectQuery, PicksKeysWithSizesThenReadsRowsWithTheirVersion) {
  auto q = buildSelectQuery(orders(), *parseTableName("sales.orders"), 100, "is_synced");
  // The sizes are measured outside the limited select, on values named by position.
  EXPECT_EQ(q.sql,
            "SELECT __key_field, coalesce(octet_length(__c1::text), 0)::bigint + "
            "coalesce(octet_length(__c2::text), 0)::bigint AS __row_bytes FROM (SELECT id AS "
            "__key_field, number AS __c1, amount * 100 AS __c2 FROM sales.orders WHERE "
            "(is_synced IS NULL OR is_synced = 0) AND (is_remote_data IS NULL OR is_remote_data "
            "= false) ORDER BY id LIMIT 100) pending ORDER BY __key_field");
  EXPECT_EQ(q.rowsSql,
            "SELECT id AS __key_field, xmin AS __row_version, number AS order_no, amount * 100 AS "
            "total FROM sales.orders WHERE id = ANY($1) AND (is_synced IS NULL OR is_synced = 0) "
            "AND (is_remote_data IS NULL OR is_remote_data = false) ORDER BY id");
  EXPECT_EQ(q.destColumns, (std::vector<std::string>{"order_no", "total"}));
}

// Every case has an empty field_map, so the size sum is "0" and there are no __c items.
TEST(BuildSelectQuery, EdgeCases) {
  struct Case {
    const char* what;
    TableConfig table;
    int batch;
    const char* status;
    const char* sql;
  };
  TableConfig empty = orders();
  empty.fieldMap.clear();
  TableConfig withOr = orders();
  withOr.fieldMap.clear();
  withOr.whereCondition = "region = 'n' OR region = 's'";
  TableConfig quoted = empty;
  quoted.name = "scada.\"Readings\"";
  // The quoted name, the OR condition, and the batch sizes 0 and -3 all appear in the SQL exactly
  // as given.
  const Case cases[] = {
      {"quoted name", quoted, 5, "is_synced",
       "SELECT id AS __key_field FROM scada.\"Readings\" WHERE (is_synced IS NULL OR is_synced "
       "= 0) AND (is_remote_data IS NULL OR is_remote_data = false) ORDER BY id LIMIT 5"},
      {"empty field_map", empty, 5, "is_synced",
       "SELECT id AS __key_field FROM sales.orders WHERE (is_synced IS NULL OR is_synced = 0) AND "
       "(is_remote_data IS NULL OR is_remote_data = false) ORDER BY id LIMIT 5"},
      {"OR stays in its parentheses", withOr, 0, "sent_b",
       "SELECT id AS __key_field FROM sales.orders WHERE (sent_b IS NULL OR sent_b = 0) AND "
       "(is_remote_data IS NULL OR is_remote_data = false) AND (region = 'n' OR region = 's') "
       "ORDER BY id LIMIT 0"},
      {"negative batch written unchanged", empty, -3, "s",
       "SELECT id AS __key_field FROM sales.orders WHERE (s IS NULL OR s = 0) AND "
       "(is_remote_data IS NULL OR is_remote_data = false) ORDER BY id LIMIT -3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto q = buildSelectQuery(c.table, *parseTableName(c.table.name), c.batch, c.status);
    // Only the inner select differs between cases; the outer wrapper is the same for all of them.
    EXPECT_EQ(q.sql, "SELECT __key_field, 0 AS __row_bytes FROM (" + std::string(c.sql) +
                         ") pending ORDER BY __key_field");
    EXPECT_TRUE(q.destColumns.empty());
  }
}

}  // namespace
}  // namespace rowferry
