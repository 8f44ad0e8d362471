// One batch of one table towards one destination: select the pending rows, copy their
// files, insert them into the destination and record each outcome in the source row.
#pragma once

#include <set>
#include <string>
#include <string_view>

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
  // The source as the log names it ("CONFIGURATION[site-a]").
  std::string_view sourceLabel = "source";
  // Kept by the caller from batch to batch of this table and status column: set once the
  // source has refused a status update (a hot-standby replica, a login without UPDATE), so
  // that later batches copy nothing until it takes one again; cleared then. Null: no memory.
  bool* sourceRefusesUpdates = nullptr;
  // Kept by the caller for one cycle: the tables found locked by another session, so that
  // each is logged once a cycle. Null: logged every time.
  std::set<std::string>* lockedTold = nullptr;
};

// Reports every problem itself and never fails the caller; returns what it did, for the
// metrics. A shortage of this host (descriptors, memory, disk; see host_shortage.h) while a
// row is handled leaves that row pending and ends the batch: the next cycle tries again.
// So does a status update that fails (the source refuses it, or its connection is lost):
// every later row would be copied without a record of it, so at most the row whose update
// failed reaches the destination again. A destination that refuses an insert for a reason
// that is not the row's (isPassingRefusal) leaves the row pending and ends the batch too.
//
// The batch runs under a session-level advisory lock on the source table, taken on the
// source connection and released after it: a table another session (a second rowferry on
// the same settings) holds is skipped, so no two processes copy the same rows. The lock
// goes with its session when the connection is lost.
BatchTally syncBatch(const BatchContext& batch);

}  // namespace rowferry
