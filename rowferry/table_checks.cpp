/*
 * Checks through information_schema that a source or destination table exists, and when it does
 * not, logs the tables of its schema so the operator can spot the intended name.
 * validateTableExists parses the name first and passes schema and table to the database only as
 * bound parameters $1 and $2. listAvailableSchemas lists every schema except the catalogue ones.
 * Both functions report each failure in the log and not to the caller.
 */
#include "rowferry/table_checks.h"

#include "common/logf.h"
#include "rowferry/sql_name.h"

namespace rowferry {
namespace {

// COUNT(*) gives queryCount a single number to read; any count above zero means the table was
// found.
constexpr const char* kExistsQuery =
    "SELECT COUNT(*) FROM information_schema.tables \n"
    "              WHERE table_schema = $1 AND table_name = $2";
constexpr const char* kTablesQuery =
    "SELECT table_name FROM information_schema.tables \n"
    "\t\t              WHERE table_schema = $1 ORDER BY table_name";
// Leaves out the catalogue schemas by name and lists every other schema in name order.
constexpr const char* kSchemasQuery =
    "SELECT schema_name FROM information_schema.schemata \n"
    "\t          WHERE schema_name NOT IN ('information_schema', 'pg_catalog', 'pg_toast') \n"
    "\t          ORDER BY schema_name";

}  // namespace

bool validateTableExists(const DbConn& conn, const std::string& name, const std::string& label) {
  auto parsed = parseTableName(name);
  if (!parsed) {
    common::logf("❌ Cannot check table %s in %s database: %s", name, label, parsed.error().message);
    return false;
  }
  // The catalogue's forms: an unquoted name folded to lower case, a quoted one exactly.
  const std::string& schema = parsed->schema;
  const std::string& table = parsed->table;
  common::logf("🔍 Checking if table exists in %s database: schema='%s', table='%s'", label, schema,
               table);
  common::logf("🔍 Using query: %s", kExistsQuery);
  auto count = queryCount(conn, kExistsQuery, {schema, table});
  if (!count) {
    common::logf("❌ Error checking table existence: %s", count.error().message);
    return false;
  }
  if (*count > 0) {
    common::logf("✅ Table %s exists in %s database", name, label);
    return true;
  }
  common::logf("❌ Table %s does not exist in %s database", name, label);
  // Reached only for a missing table. If this second query fails, the function still returns
  // false, because the table was not found either way.
  auto tables = exec(conn, kTablesQuery, {schema});
  if (!tables) {
    common::logf("❌ Error listing tables in schema '%s': %s", schema, tables.error().message);
    return false;
  }
  common::logf("📋 Available tables in schema '%s':", schema);
  int listed = 0;
  for (int i = 0; i < tables->rows(); ++i) {
    // NULL names are skipped and not counted, so a result holding only NULLs still prints the "no
    // tables found" line.
    if (tables->isNull(i, 0)) continue;
    common::logf("   - %s", tables->text(i, 0));
    ++listed;
  }
  if (listed == 0) common::logf("   (no tables found in schema '%s')", schema);
  return false;
}

void listAvailableSchemas(const DbConn& conn, const std::string& label) {
  common::logf("🔍 Listing available schemas in %s database:", label);
  auto schemas = exec(conn, kSchemasQuery);
  if (!schemas) {
    common::logf("❌ Error listing schemas: %s", schemas.error().message);
    return;
  }
  for (int i = 0; i < schemas->rows(); ++i)
    if (!schemas->isNull(i, 0)) common::logf("   - %s", schemas->text(i, 0));
}

}  // namespace rowferry
