#include "rowferry/sql_name.h"

#include <gtest/gtest.h>

#include "rowferry/index_upkeep.h"

namespace rowferry {
namespace {

TEST(ParseTableName, GivesTheCatalogueFormsAndTheStatementText) {
  struct Case {
    const char* text;
    const char* schema;
    const char* table;
    const char* sql;
  };
  const Case cases[] = {
      {"orders", "public", "orders", "orders"},
      {"sales.orders", "sales", "orders", "sales.orders"},
      // Unquoted names fold as the server folds them; quoted ones are kept exactly.
      {"Sales.Orders", "sales", "orders", "Sales.Orders"},
      {"\"Field Data\"", "public", "Field Data", "\"Field Data\""},
      {"scada.\"Readings\"", "scada", "Readings", "scada.\"Readings\""},
      {"\"My.Schema\".\"a\"\"b\"", "My.Schema", "a\"b", "\"My.Schema\".\"a\"\"b\""},
      {"_t$1", "public", "_t$1", "_t$1"},
      {"tëst", "public", "tëst", "tëst"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto n = parseTableName(c.text);
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(n->schema, c.schema);
    EXPECT_EQ(n->table, c.table);
    EXPECT_EQ(n->sql, c.sql);
  }
  // The catalogue keeps 63 bytes, cut on a whole character.
  auto longName = parseTableName("\"" + std::string(62, 'a') + "é\"");
  ASSERT_TRUE(longName);
  EXPECT_EQ(longName->table, std::string(62, 'a'));
}

TEST(ParseTableName, RefusesWhatIsNotAName) {
  const char* refused[] = {
      "",
      "Field Data",            // a blank outside quotes
      "orders; DROP TABLE x",  // anything after the name
      "a.b.c",                 // more than schema and table
      "\"open",                // quote not closed
      "\"\"",                  // empty quoted name
      "sales.",                // table part missing
      ".orders",               // schema part missing
      "1orders",               // cannot start with a digit
      "orders\"x\"",           // a quote inside an unquoted name
      " orders",               // blanks around the name
  };
  for (const char* text : refused) {
    auto n = parseTableName(text);
    ASSERT_FALSE(n) << text << " gave " << n->sql;
    EXPECT_NE(n.error().message.find("double quotes"), std::string::npos) << text;
  }
}

TEST(PartialIndexName, IsTheCatalogueNameQuotedWhereItMustBe) {
  EXPECT_EQ(partialIndexName("orders", "is_synced"), "idx_orders_is_synced_key");
  EXPECT_EQ(quotedName(partialIndexName("orders", "is_synced")), "idx_orders_is_synced_key");
  // A quoted status column counts without its quotes.
  EXPECT_EQ(partialIndexName("Field Data", "\"Sent B\""), "idx_Field Data_Sent B_key");
  EXPECT_EQ(quotedName(partialIndexName("Field Data", "\"Sent B\"")),
            "\"idx_Field Data_Sent B_key\"");
  EXPECT_EQ(quotedName("idx_a\"b_key"), "\"idx_a\"\"b_key\"");
  // Cut to 63 bytes as the server stores it.
  EXPECT_EQ(partialIndexName(std::string(70, 't'), "is_synced"), "idx_" + std::string(59, 't'));
}

}  // namespace
}  // namespace rowferry
