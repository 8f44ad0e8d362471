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
  // The key step names the values by position: a column name that is a keyword ("user")
  // would not read as a reference in the outer select.
  std::string keyItems = fmt::sprintf("%s AS __key_field", tbl.keyField);
  std::string bytes;
  std::string rowItems = fmt::sprintf("%s AS __key_field, xmin AS __row_version", tbl.keyField);
  for (const auto& [column, expr] : tbl.fieldMap) {
    const std::string item = fmt::sprintf("__c%d", q.destColumns.size() + 1);
    keyItems += fmt::sprintf(", %s AS %s", expr, item);
    bytes += fmt::sprintf("%scoalesce(octet_length(%s::text), 0)::bigint",
                          bytes.empty() ? "" : " + ", item);
    rowItems += ", " + fmt::sprintf("%s AS %s", expr, column);
    q.destColumns.push_back(column);
  }
  if (bytes.empty()) bytes = "0";
  std::string condition = pendingCondition(syncStatusField);
  if (!tbl.whereCondition.empty()) {
    // Its own parentheses keep an OR inside it from widening the pending rows.
    condition += fmt::sprintf(" AND (%s)", tbl.whereCondition);
    common::logf("🔍 Adding custom WHERE condition for table %s: %s", tbl.name, tbl.whereCondition);
  }
  // The sizes are taken outside the limited select, so only the batch's rows are measured.
  q.sql = fmt::sprintf(
      "SELECT __key_field, %s AS __row_bytes FROM (SELECT %s FROM %s WHERE %s ORDER BY %s LIMIT "
      "%d) pending ORDER BY __key_field",
      bytes, keyItems, from.sql, condition, tbl.keyField, batchSize);
  q.rowsSql = fmt::sprintf("SELECT %s FROM %s WHERE %s = ANY($1) AND %s ORDER BY %s", rowItems,
                           from.sql, tbl.keyField, condition, tbl.keyField);
  return q;
}

}  // namespace rowferry
