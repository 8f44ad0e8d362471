/*
 * Gives each source table a partial index over its pending rows, one for every destination's
 * status column. For every table and destination it derives the index name and asks pg_indexes
 * whether that name exists. If it does not, it runs CREATE INDEX CONCURRENTLY. A table name that
 * does not parse, a failed check or a failed build is logged and the loop moves on, so one bad
 * table never stops the others.
 */
#include "rowferry/index_upkeep.h"

#include "common/logf.h"
#include "rowferry/select_query.h"
#include "rowferry/sql_name.h"

namespace rowferry {

std::string partialIndexName(const std::string& tablePart, const std::string& statusField) {
  auto status = parseIdentifier(statusField);
  // When the status column does not parse as an identifier, its raw text goes into the name as
  // written.
  return clippedName(fmt::sprintf("idx_%s_%s_key", tablePart, status ? status->name : statusField));
}

bool indexExists(const DbConn& conn, const std::string& schema, const std::string& table,
                 const std::string& indexName) {
  auto count = queryCount(
      conn,
      "SELECT COUNT(*) FROM pg_indexes WHERE schemaname = $1 AND tablename = $2 AND indexname = $3",
      {schema, table, indexName});
  if (!count) {
    common::logf("⚠️ Error checking index existence: %s", count.error().message);
    // A failed count reads as "absent", so the create is attempted anyway, and IF NOT EXISTS then
    // lets the server skip an index that is already there.
    return false;
  }
  return *count > 0;
}

void ensurePerformanceIndexes(const DbConn& conn, const DbConfig& configuration,
                              const std::vector<DbConfig>& destinations) {
  common::logf("🔍 Checking and creating performance indexes for source database: %s",
               configuration.name);
  for (const auto& tbl : configuration.tables) {
    common::logf("📊 Checking indexes for table: %s", tbl.name);
    auto parsed = parseTableName(tbl.name);
    if (!parsed) {
      common::logf("⚠️ Failed to check the indexes of %s: %s", tbl.name,
                   parsed.error().message);
      continue;
    }
    const std::string& schema = parsed->schema;
    const std::string& table = parsed->table;
    for (std::size_t j = 0; j < destinations.size(); ++j) {
      const std::string& status = destinations[j].syncStatusField;
      std::string index = partialIndexName(table, status);
      // Two destinations that share a status column give the same name, so the second one finds
      // the index the first one made.
      if (indexExists(conn, schema, table, index)) {
        common::logf("✅ Partial index already exists: %s", index);
        continue;
      }
      // CONCURRENTLY keeps writers on the source table unblocked while the index is built;
      // it must run on its own, outside any transaction.
      std::string sql =
          fmt::sprintf("CREATE INDEX CONCURRENTLY IF NOT EXISTS %s ON %s (%s) WHERE %s",
                       quotedName(index), parsed->sql, tbl.keyField, pendingCondition(status));
      common::logf("🔨 Creating partial index for destination[%d]: %s (sorted by %s)", j, index,
                   tbl.keyField);
      if (auto r = exec(conn, sql); !r)
        common::logf(
            "⚠️ Failed to create partial index %s: %s (may already exist or require manual "
            "creation)",
            index, r.error().message);
      else
        common::logf("✅ Created partial index: %s", index);
    }
  }
  common::logf("✅ Index check completed for source database: %s", configuration.name);
}

}  // namespace rowferry
