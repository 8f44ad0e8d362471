#include "rowferry/select_query.h"

#include "rowferry/log.h"

namespace rowferry {

std::string pendingCondition(const std::string& s) {
  return fmt::sprintf(
      "(%s IS NULL OR %s = 0) AND (is_remote_data IS NULL OR is_remote_data = false)", s, s);
}

SelectQuery buildSelectQuery(const TableConfig& tbl, int batchSize,
                             const std::string& syncStatusField) {
  SelectQuery q;
  std::string items = fmt::sprintf("%s AS __key_field", tbl.key_field);
  for (const auto& [column, expr] : tbl.field_map) {
    items += ", " + fmt::sprintf("%s AS %s", expr, column);
    q.destColumns.push_back(column);
  }
  std::string condition = pendingCondition(syncStatusField);
  if (!tbl.where_condition.empty()) {
    // Its own parentheses keep an OR inside it from widening the pending rows.
    condition += fmt::sprintf(" AND (%s)", tbl.where_condition);
    logf("🔍 Adding custom WHERE condition for table %s: %s", tbl.name, tbl.where_condition);
  }
  q.sql = fmt::sprintf("SELECT %s FROM %s WHERE %s ORDER BY %s LIMIT %d", items, tbl.name,
                       condition, tbl.key_field, batchSize);
  return q;
}

}  // namespace rowferry
