// The start-up pass that gives every source table, for every destination's status column,
// a partial index on its key restricted to the pending rows, so that the selects stay cheap
// however many rows are already synced.
#pragma once

#include <string>
#include <vector>

#include "rowferry/db_session.h"
#include "rowferry/settings.h"

namespace rowferry {

// idx_<table part>_<status column>_key, from the catalogue's forms of both (a status column
// written in double quotes counts without them), cut to 63 bytes as the server cuts it, so
// that pg_indexes lists it under this very name.
std::string partialIndexName(const std::string& tablePart, const std::string& statusField);

// Whether pg_indexes lists the index; false also when the check failed.
bool indexExists(const DbConn& conn, const std::string& schema, const std::string& table,
                 const std::string& indexName);

// Creates the missing indexes of one configuration's tables; reports its own problems.
void ensurePerformanceIndexes(const DbConn& conn, const DbConfig& configuration,
                              const std::vector<DbConfig>& destinations);

}  // namespace rowferry
