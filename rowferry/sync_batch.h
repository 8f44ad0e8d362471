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
  // Why there is none, when this host lacked descriptors or memory to connect: rows with
  // files then stay pending instead of failing.
  const common::Error* sftpShortage = nullptr;
};

// Reports every problem itself and never fails the caller; returns what it did, for the
// metrics. A shortage of this host (descriptors, memory, disk; see host_shortage.h) while a
// row is handled leaves that row pending and ends the batch: the next cycle tries again.
BatchTally syncBatch(const BatchContext& batch);

}  // namespace rowferry
