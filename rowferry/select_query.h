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

// A batch is read in two steps, so that its memory is bounded by a few rows, not by the batch
// times the width of a row: `sql` picks the batch, the keys of at most batchSize pending rows
// in key order with the size of each row's values in text form (__row_bytes); `rowsSql` then
// reads the rows of a few of those keys at a time ($1, an array of keys), each with its
// version (xmin, __row_version), which the status update must find unchanged.
struct SelectQuery {
  // SELECT __key_field, <sum of octet_length(value::text)> AS __row_bytes FROM
  // (SELECT <key> AS __key_field, <expr> AS __c1, ... FROM <table> WHERE <pending>
  // [AND (<where>)] ORDER BY <key> LIMIT <batch>) pending ORDER BY __key_field
  std::string sql;
  // SELECT <key> AS __key_field, xmin AS __row_version, <expr> AS <col>, ... FROM <table>
  // WHERE <key> = ANY($1) AND <pending> [AND (<where>)] ORDER BY <key>
  std::string rowsSql;
  // The field_map keys, in the order of their select items after the key and version items.
  std::vector<std::string> destColumns;
};

// The table is `from`, tbl.name as read by parseTableName; columns, expressions and the
// condition come verbatim from the settings.
SelectQuery buildSelectQuery(const TableConfig& tbl, const TableName& from, int batchSize,
                             const std::string& syncStatusField);

}  // namespace rowferry
