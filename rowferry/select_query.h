// The select that reads the next batch of pending rows of one table for one destination.
#pragma once

#include <string>
#include <vector>

#include "rowferry/settings.h"
#include "rowferry/sql_name.h"

namespace rowferry {

// Rows never handled for the status column S that did not arrive from another system.
// The partial indexes use exactly this predicate, so the select can be served by them.
std::string pendingCondition(const std::string& statusField);

struct SelectQuery {
  std::string sql;
  // The field_map keys, in the order of their select items after the key item.
  std::vector<std::string> destColumns;
};

// SELECT <key> AS __key_field, <expr> AS <col>, ... FROM <table> WHERE <pending> [AND (<where>)]
// ORDER BY <key> LIMIT <batch>. The table is `from`, tbl.name as read by parseTableName;
// columns, expressions and the condition come verbatim from the settings.
SelectQuery buildSelectQuery(const TableConfig& tbl, const TableName& from, int batchSize,
                             const std::string& syncStatusField);

}  // namespace rowferry
