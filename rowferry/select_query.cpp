#include "rowferry/select_query.h"

#include "common/logf.h"

namespace rowferry {

std::string pendingCondition(const std::string& s) {
  return fmt::sprintf(
      "(%s IS NULL OR %s = 0) AND (is_remote_data IS NULL OR is_remote_data = false)", s, s);
}

SelectQuery buildSelectQuery(const TableConfig& tbl, const TableName& from, int batchSize,
                             const std::string& syncStatusField) {
  SelectQuery q;
  std::string items = fmt::sprintf("%s AS __key_field", tbl.keyField);
  for (const auto& [column, expr] : tbl.fieldMap) {
    items += ", " + fmt::sprintf("%s AS %s", expr, column);
    q.destColumns.push_back(column);
  }
  std::string condition = pendingCondition(syncStatusField);
  if (!tbl.whereCondition.empty()) {
    // Its own parentheses keep an OR inside it from widening the pending rows.
    condition += fmt::sprintf(" AND (%s)", tbl.whereCondition);
    common::logf("🔍 Adding custom WHERE condition for table %s: %s", tbl.name, tbl.whereCondition);
  }
  q.sql = fmt::sprintf("SELECT %s FROM %s WHERE %s ORDER BY %s LIMIT %d", items, from.sql,
                       condition, tbl.keyField, batchSize);
  return q;
}

}  // namespace rowferry
