// Existence checks of source and destination tables, with listings that help the operator
// find the right name when a table is missing.
#pragma once

#include <string>

#include "rowferry/db_session.h"

namespace rowferry {

struct TableName {
  std::string schema;
  std::string table;
};

// "sales.orders" -> {sales, orders}; anything but exactly two dot-separated parts is a
// table of "public" named as written ("orders", "a.b.c").
TableName splitTableName(const std::string& name);

// Whether the table exists; false also when the check itself failed. `label` is SOURCE or
// DESTINATION. A missing table is followed by the list of its schema's tables.
bool validateTableExists(const DbConn& conn, const std::string& name, const std::string& label);

// Logs the user schemas of the database.
void listAvailableSchemas(const DbConn& conn, const std::string& label);

}  // namespace rowferry
