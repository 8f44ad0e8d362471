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

// One batch's work: which table goes from which source to which destination, and how.
struct BatchContext {
  const DbConn& srcDb;
  const DbConn& dstDb;
  const TableConfig& tbl;
  int batchSize;
  // The destination's status column in the source table.
  const std::string& syncStatusField;
  // Null when the destination has no SFTP connection this cycle.
  SftpSession* sftpClient;
};

// Reports every problem itself and never fails the caller; returns what it did, for the
// metrics.
BatchTally syncBatch(const BatchContext& batch);

}  // namespace rowferry
