// Existence checks of source and destination tables, with listings that help the operator
// find the right name when a table is missing.
#pragma once

#include <string>

#include "rowferry/db_session.h"

namespace rowferry {

// Whether the table exists; false also when the check itself failed or when `name` is not a
// table name (sql_name.h), so that no statement is ever built from it. `label` is SOURCE or
// DESTINATION. A missing table is followed by the list of its schema's tables.
bool validateTableExists(const DbConn& conn, const std::string& name, const std::string& label);

// Logs the user schemas of the database.
void listAvailableSchemas(const DbConn& conn, const std::string& label);

}  // namespace rowferry
