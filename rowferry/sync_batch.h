// One batch of one table towards one destination: select the pending rows, copy their
// files, insert them into the destination and record each outcome in the source row.
#pragma once

#include <string>

#include "rowferry/db_session.h"
#include "rowferry/metrics.h"
#include "rowferry/settings.h"

namespace rowferry {

class SftpSession;

// Status values written into the source row's status column.
inline constexpr int kStatusCopied = 1;
inline constexpr int kStatusCopiedWithoutFile = 2;
inline constexpr int kStatusInsertRefused = -1;
inline constexpr int kStatusFileCopyFailed = -99;

// Reports every problem itself and never fails the caller; returns what it did, for the
// metrics. `syncStatusField` is the destination's status column in the source table;
// `sftpClient` is null when the destination has no SFTP connection this cycle.
BatchTally syncBatch(const DbConn& srcDb, const DbConn& dstDb, const TableConfig& tbl,
                     int batchSize, const std::string& syncStatusField, SftpSession* sftpClient);

}  // namespace rowferry
