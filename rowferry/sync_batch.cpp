#include "rowferry/sync_batch.h"

#include <libpq-fe.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include "common/log_text.h"
#include "common/logf.h"
#include "common/pg_statement.h"
#include "rowferry/file_step.h"
#include "rowferry/host_shortage.h"
#include "rowferry/row_values.h"
#include "rowferry/select_query.h"
#include "rowferry/sftp_session.h"
#include "rowferry/sql_name.h"
#include "rowferry/table_checks.h"
#include "rowferry/watchdog.h"

namespace rowferry {
namespace {

using common::PreparedStatement;

void reportTypes(const TableConfig& tbl, const std::vector<std::string>& cols,
                 const std::vector<Value>& values) {
  common::logf("🧩 Data types for '%s':", tbl.name);
  for (std::size_t i = 0; i < cols.size(); ++i)
    common::logf("   %-20s → %-10s sample='%s'", cols[i], kindName(values[i].kind),
                 sampleText(values[i]));
}

std::string insertStatement(const std::string& destTable, const std::vector<std::string>& cols) {
  std::string columns, placeholders;
  for (std::size_t i = 0; i <= cols.size(); ++i) {
    if (i > 0) {
      columns += ", ";
      placeholders += ", ";
    }
    columns += i < cols.size() ? cols[i] : "is_remote_data";
    placeholders += "$" + std::to_string(i + 1);
  }
  return fmt::sprintf("INSERT INTO %s (%s) VALUES (%s)", destTable, columns, placeholders);
}

// Both tables must exist before anything is selected.
bool tablesExist(const DbConn& srcDb, const DbConn& dstDb, const TableConfig& tbl) {
  if (!validateTableExists(srcDb, tbl.name, "SOURCE")) {
    common::logf("❌ Skipping sync for %s: source table does not exist", tbl.name);
    listAvailableSchemas(srcDb, "SOURCE");
    return false;
  }
  if (!validateTableExists(dstDb, tbl.destTable, "DESTINATION")) {
    common::logf("❌ Skipping sync for %s: destination table does not exist", tbl.destTable);
    listAvailableSchemas(dstDb, "DESTINATION");
    return false;
  }
  return true;
}

// HostShort: the row stays pending and the batch ends (host_shortage.h). UpdateFailed: the
// row's status could not be written; it stays pending and the batch ends. Unmarked: the row
// changed, or went, after it was read, so its status update found no row; it is not counted.
// DestinationAway: the destination refused the insert for a passing reason; the row stays
// pending and the batch ends.
enum class RowResult {
  Synced,
  Failed,
  LeftPending,
  HostShort,
  UpdateFailed,
  DestinationAway,
  Unmarked
};

// The source and destination tables as they go into statements (sql_name.h).
struct BatchTables {
  TableName source;
  TableName dest;
};

// The statements of one batch: each row costs one insert and one update, which the server
// parses and plans once per batch, and each chunk of rows one read.
struct BatchStatements {
  BatchStatements(const BatchContext& b, const BatchTables& t, const SelectQuery& q)
      : readRows(prepared(b.srcDb, q.rowsSql, 1)),
        insert(prepared(b.dstDb, insertStatement(t.dest.sql, q.destColumns),
                        static_cast<int>(q.destColumns.size()) + 1)),
        markCopied(prepared(b.srcDb, statusUpdate(b, t, kStatusCopied), 2)),
        markWithoutFile(prepared(b.srcDb, statusUpdate(b, t, kStatusCopiedWithoutFile), 2)),
        markRefused(prepared(b.srcDb, statusUpdate(b, t, kStatusInsertRefused), 2)),
        markCopyFailed(prepared(b.srcDb, statusUpdate(b, t, kStatusFileCopyFailed), 2)) {}
  PreparedStatement readRows;
  PreparedStatement insert;
  PreparedStatement markCopied;
  PreparedStatement markWithoutFile;
  PreparedStatement markRefused;
  PreparedStatement markCopyFailed;

 private:
  static PreparedStatement prepared(const DbConn& conn, std::string sql, int paramCount) {
    return PreparedStatement(conn.get(), "rowferry", std::move(sql), paramCount);
  }
  // Only the row version that was read is marked: a row changed since then (a writer that
  // fills it in with a second statement) is left pending and goes again with its new values.
  static std::string statusUpdate(const BatchContext& b, const BatchTables& t, int status) {
    return fmt::sprintf("UPDATE %s SET %s=%d WHERE %s=$1 AND xmin=$2", t.source.sql,
                        b.syncStatusField, status, b.tbl.keyField);
  }
};

// The lines every row writes, made between sending a statement and waiting for its answer.
// Their fixed texts are made once per batch and joined with the row's texts in the log's own
// buffer: formatting and allocating every line anew cost several times as much, on every row.
class RowLines {
 public:
  RowLines(const BatchStatements& s, std::size_t fileColumns)
      : insertHead_("📝 Executing INSERT query: " + s.insert.sql() + " (values: "),
        copiedHead_(updateHead(s.markCopied)),
        withoutFileHead_(updateHead(s.markWithoutFile)),
        fileColumns_(std::to_string(fileColumns)) {}

  // The DEBUG line written for every row, in the flags that operators grep for.
  void fileOutcome(const std::string& keyText, FileOutcome outcome) const {
    const bool hasFiles = outcome == FileOutcome::Copied || outcome == FileOutcome::CopyFailed;
    common::logLine(
        {"🔍 DEBUG: Before file transfer check - keyVal=", keyText,
         ", hasFilesToTransfer=", common::boolText(hasFiles),
         ", fileTransferSuccess=", common::boolText(outcome != FileOutcome::CopyFailed),
         ", sourceFileNotAvailable=", common::boolText(outcome == FileOutcome::SourceMissing),
         ", len(FileColumns)=", fileColumns_});
  }

  // The lines of an insert on its way, with the values it carries.
  void insert(const std::string& keyText, const std::vector<Value>& values) {
    common::logLine(
        {"🔍 DEBUG: Passed file transfer check, proceeding to INSERT for keyVal=", keyText});
    values_.clear();
    appendValueList(values_, values);
    common::logLine({insertHead_, values_, ")"});
  }

  // The line of a status update on its way: 1, or 2 for a row copied without its file.
  void statusUpdate(const std::string& keyText, int status) const {
    const std::string statusText = std::to_string(status);
    common::logLine({status == kStatusCopiedWithoutFile ? withoutFileHead_ : copiedHead_, keyText,
                     ", status: ", statusText, ")"});
  }

 private:
  static std::string updateHead(const PreparedStatement& mark) {
    return "📝 Executing status UPDATE query: " + mark.sql() + " (key: ";
  }

  const std::string insertHead_;
  const std::string copiedHead_;
  const std::string withoutFileHead_;
  const std::string fileColumns_;
  std::string values_;  // the insert line's value list, in one reused buffer
};

// A batch under way: what it works with, its statements and what it has done so far.
struct Batch {
  const BatchContext& ctx;
  const BatchTables& tables;
  const std::vector<std::string>& destCols;
  BatchStatements statements;
  RowLines lines{statements, ctx.tbl.fileColumns.size()};
  FileTransfer transfer;
  BatchTally& tally;
  int syncedCount = 0;
  int failedCount = 0;
  bool typeLogged = false;
};

// One selected row: its key, its version (xmin) and the values of the destination's columns,
// in their order.
struct SelectedRow {
  Value key;
  std::string version{};
  std::string keyText{};
  std::vector<Value> values{};
  // The parameters of its status updates.
  std::vector<common::PgParam> match() const { return {toParam(key), version}; }
};

// Copies a file over the destination's SFTP connection, counting it in the tally.
FileTransfer copyingOver(SftpSession& sftp, BatchTally& tally) {
  return [&sftp, &tally](const std::string& from, const std::string& to) {
    common::Unheld copying;  // the copy's own lines go out as it goes
    keepAlive();
    // The size as found just before the copy, which reads the file to its end.
    struct stat st {};
    const bool sized = ::stat(from.c_str(), &st) == 0;
    auto done = transferFile(sftp, from, to);
    if (done) {
      ++tally.filesCopied;
      if (sized) tally.bytesCopied += st.st_size;
    }
    return done;
  };
}

// Errors of a status update that say the source takes none at all: a read-only session (a
// hot-standby replica, default_transaction_read_only) or a login without UPDATE on the table.
bool refusesUpdates(const Error& err) {
  return err.code == "25006" || err.code == "42501";
}

// The status update of `row` failed (after its own lines): the row stays pending and the
// batch ends, since no later row's outcome could be recorded either. Says why.
RowResult updateFailed(Batch& b, const SelectedRow& row, const Error& err) {
  const BatchContext& ctx = b.ctx;
  const std::string& table = ctx.tbl.name;
  if (err.is(common::PgErrorKind::ConnectionClosed) ||
      PQstatus(ctx.srcDb.get()) == CONNECTION_BAD) {
    common::logf(
        "🚫 %s connection lost during the batch of %s: the batch stops, the row with key=%s and "
        "those after it stay pending",
        ctx.sourceLabel, table, row.keyText);
    return RowResult::UpdateFailed;
  }
  if (isShortage(err)) {
    shortageLog().tell(table, err);
    return RowResult::HostShort;
  }
  if (refusesUpdates(err)) {
    b.tally.updatesRefused = true;
    if (ctx.sourceRefusesUpdates != nullptr) *ctx.sourceRefusesUpdates = true;
    common::logf(
        "🚫 %s refuses status updates of %s: %s; the batch stops and no row of %s is copied "
        "until it takes them (a hot-standby replica, or a login without UPDATE on %s)",
        ctx.sourceLabel, table, common::logText(err.message), table, ctx.syncStatusField);
    return RowResult::UpdateFailed;
  }
  common::logf(
      "⚠️ The batch of %s stops: the status of key=%s could not be recorded, so the row "
      "stays pending",
      table, row.keyText);
  return RowResult::UpdateFailed;
}

// Deletes one row of the destination that holds exactly `row`'s values and the remote marker:
// the copy just made of a row that changed before it could be marked.
std::expected<long long, Error> takeBack(const Batch& b, const SelectedRow& row) {
  std::string match;
  std::vector<common::PgParam> params;
  for (std::size_t c = 0; c < b.destCols.size(); ++c) {
    match += fmt::sprintf("%s IS NOT DISTINCT FROM $%d AND ", b.destCols[c], c + 1);
    params.push_back(toParam(row.values[c]));
  }
  const std::string& dest = b.tables.dest.sql;
  // tableoid with ctid: a partitioned table's partitions share ctids.
  auto done = exec(b.ctx.dstDb,
                   fmt::sprintf("DELETE FROM %s WHERE (tableoid, ctid) = (SELECT tableoid, ctid "
                                "FROM %s WHERE %sis_remote_data LIMIT 1)",
                                dest, dest, match),
                   params);
  if (!done) return std::unexpected(done.error());
  return done->affectedRows();
}

// The status update of `row` found no row: the row was changed, deleted or re-keyed after it
// was read. It is not counted. A row still there under its key is pending with new values;
// when its old values were copied (`copied`), that copy is taken back from the destination,
// so that the next cycle's copy is the only one, with or without a key at the destination.
// A row gone from the source keeps its copy, which is the row as it last stood.
RowResult unmatched(Batch& b, const SelectedRow& row, bool copied) {
  const BatchContext& ctx = b.ctx;
  const std::string& table = ctx.tbl.name;
  auto still = queryCount(
      ctx.srcDb,
      fmt::sprintf("SELECT count(*) FROM %s WHERE %s = $1", b.tables.source.sql, ctx.tbl.keyField),
      {toParam(row.key)});
  if (!still || *still == 0) {
    common::logf(
        "⚠️ Row of %s with key=%s is not marked: it was deleted or re-keyed "
        "after it was read%s; not counted",
        table, row.keyText,
        copied ? fmt::sprintf(" (its copy stays in %s)", ctx.tbl.destTable) : std::string());
    return RowResult::Unmarked;
  }
  if (!copied) {
    common::logf(
        "⚠️ Row of %s with key=%s is not marked: it changed after it was read and goes again "
        "next cycle; not counted",
        table, row.keyText);
    return RowResult::Unmarked;
  }
  auto taken = takeBack(b, row);
  if (taken && *taken == 1)
    common::logf(
        "⚠️ Row of %s with key=%s is not marked: it changed after it was read; "
        "its copy as read is taken back from %s and it goes again next cycle; not counted",
        table, row.keyText, ctx.tbl.destTable);
  else
    common::logf(
        "⚠️ Row of %s with key=%s is not marked: it changed after it was read and goes again "
        "next cycle; its copy as read stays in %s (%s); not counted",
        table, row.keyText, ctx.tbl.destTable,
        taken ? std::string("no row there holds its values")
              : "it could not be taken back: " + common::logText(taken.error().message));
  return RowResult::Unmarked;
}

// The row's file could not be copied: no insert, and the row is marked -99.
RowResult markCopyFailed(Batch& b, const SelectedRow& row) {
  PreparedStatement& mark = b.statements.markCopyFailed;
  common::logf("❌❌❌ ENTERING FILE TRANSFER FAILURE BLOCK - keyVal=%s ❌❌❌", row.keyText);
  common::logf("❌ Skipping INSERT for key=%s due to file transfer failure", row.keyText);
  common::logf("📝 About to execute UPDATE to set status=-99: %s (key: %s)", mark.sql(),
               row.keyText);
  auto marked = mark.run(row.match());
  common::logf("📝 UPDATE execution completed for key=%s, checking error...", row.keyText);
  if (!marked) {
    common::logf("❌ Failed to mark file transfer error: %s",
                 common::logText(marked.error().message));
    return updateFailed(b, row, marked.error());
  }
  if (marked->affectedRows() == 0) return unmatched(b, row, false);
  ++b.tally.marked[statusIndex(kStatusFileCopyFailed)];
  common::logf("✅ Successfully marked record as file transfer failed (key=%s, status=-99)",
               row.keyText);
  // The count includes this row already.
  common::logf("🔍 DEBUG: Continuing to next record after file transfer failure (failedCount=%d)",
               b.failedCount + 1);
  return RowResult::Failed;
}

// The destination refused the insert: the row is marked -1. A lost connection leaves it
// pending for the next cycle instead.
RowResult insertRefused(Batch& b, const SelectedRow& row, const Error& err) {
  const TableConfig& tbl = b.ctx.tbl;
  PreparedStatement& mark = b.statements.markRefused;
  const std::string errText = common::logText(err.message);
  common::logf("❌ INSERT query failed: %s", errText);
  common::logf("❌ Failed INSERT query was: %s", b.statements.insert.sql());
  common::logf("❌ Failed INSERT values were: %s", valueListText(row.values));
  // Read-only, shutting down, a lost conflict: nothing the row can be blamed for.
  if (isPassingRefusal(err)) {
    passingRefusalLog().tell(tbl.name, err);
    return RowResult::DestinationAway;
  }
  if (isConnectionError(err)) {
    common::logf("🚫 Connection issue for %s: %s", tbl.name, errText);
    return RowResult::LeftPending;
  }
  // The destination server is short of disk or memory: not the row's fault.
  if (isShortage(err)) {
    shortageLog().tell(tbl.name, err);
    return RowResult::HostShort;
  }
  common::logf("📝 Executing error mark UPDATE query: %s (key: %s)", mark.sql(), row.keyText);
  auto marked = mark.run(row.match());
  if (!marked) {
    const std::string markText = common::logText(marked.error().message);
    common::logf("❌ Error mark UPDATE query failed: %s", markText);
    common::logf("❌ Failed UPDATE query was: %s", mark.sql());
    common::logf("⚠️ Failed marking error row %s: %s", row.keyText, markText);
    common::logf("❌ Insert failed for %s key=%s: %s", tbl.name, row.keyText, errText);
    return updateFailed(b, row, marked.error());
  }
  common::logf("❌ Insert failed for %s key=%s: %s", tbl.name, row.keyText, errText);
  // Refused as it was read; as it is now it may pass.
  if (marked->affectedRows() == 0) return unmatched(b, row, false);
  ++b.tally.marked[statusIndex(kStatusInsertRefused)];
  return RowResult::Failed;
}

// Records the status of an inserted row: 1, or 2 when its file was missing. A failed update
// leaves the row pending and ends the batch.
RowResult markSynced(Batch& b, const SelectedRow& row, FileOutcome outcome) {
  bool withoutFile = outcome == FileOutcome::SourceMissing;
  int status = withoutFile ? kStatusCopiedWithoutFile : kStatusCopied;
  if (withoutFile)
    common::logf("ℹ️ Marking record with status=2 (source file not available) for key=%s",
                 row.keyText);
  PreparedStatement& mark = withoutFile ? b.statements.markWithoutFile : b.statements.markCopied;
  mark.send(row.match());
  // Made while the server works on the update.
  b.lines.statusUpdate(row.keyText, status);
  if (auto marked = mark.finish(); !marked) {
    const std::string markText = common::logText(marked.error().message);
    common::logf("❌ Status UPDATE query failed: %s", markText);
    common::logf("❌ Failed UPDATE query was: %s", mark.sql());
    common::logf("⚠️ Failed marking status for key=%s: %s", row.keyText, markText);
    return updateFailed(b, row, marked.error());
  } else if (marked->affectedRows() == 0) {
    return unmatched(b, row, true);
  }
  ++b.tally.marked[statusIndex(status)];
  return RowResult::Synced;
}

// Inserts the row with the remote marker and records its status.
RowResult insertAndMark(Batch& b, SelectedRow row, FileOutcome outcome) {
  row.values.push_back(Value{ValueKind::Boolean, "true"});
  std::vector<common::PgParam> params;
  params.reserve(row.values.size());
  for (const auto& v : row.values) params.push_back(toParam(v));
  PreparedStatement& insert = b.statements.insert;
  insert.send(params);
  // The row's lines are made once the insert is on its way, while the server works on it.
  b.lines.fileOutcome(row.keyText, outcome);
  b.lines.insert(row.keyText, row.values);
  if (auto inserted = insert.finish(); !inserted) return insertRefused(b, row, inserted.error());
  return markSynced(b, row, outcome);
}

// Runs the file step of the row, then its insert and status update.
RowResult syncRow(Batch& b, SelectedRow row) {
  const TableConfig& tbl = b.ctx.tbl;
  FileOutcome outcome = FileOutcome::NoFiles;
  if (!tbl.fileColumns.empty()) {
    RowMap map;
    for (std::size_t c = 0; c < b.destCols.size(); ++c) map.emplace(b.destCols[c], row.values[c]);
    std::optional<Error> shortage;
    outcome = runFileStep(map, tbl.fileColumns, b.ctx.sftpClient != nullptr ? &b.transfer : nullptr,
                          b.ctx.sftpShortage, &shortage);
    if (outcome == FileOutcome::HostShort) {
      shortageLog().tell(tbl.name, *shortage);
      return RowResult::HostShort;
    }
  }
  if (outcome == FileOutcome::CopyFailed) {
    b.lines.fileOutcome(row.keyText, outcome);
    return markCopyFailed(b, row);
  }
  // The row's file step line comes with the insert's lines.
  return insertAndMark(b, std::move(row), outcome);
}

// Handles row `r` of the selected rows; false when the batch must end here.
bool takeRow(Batch& b, const common::PgResult& rows, int r) {
  // A row makes several lines between two statements; they go to the log file in one write
  // as soon as the next statement has been sent or a copy starts (the statements and copies
  // wait under a common::Unheld), never held while the row waits for a server.
  common::LineHold hold(common::programLog());
  keepAlive();
  // The key and the version come before the values.
  const std::size_t columns = b.destCols.size() + 2;
  if (rows.columns() != static_cast<int>(columns)) {
    common::logf("⚠️ Scan failed: expected %d columns, got %d", columns, rows.columns());
    return true;
  }
  SelectedRow row{.key = readValue(rows, r, 0), .version = std::string(rows.text(r, 1))};
  row.values.reserve(columns);
  for (std::size_t c = 2; c < columns; ++c)
    row.values.push_back(readValue(rows, r, static_cast<int>(c)));
  row.keyText = displayText(row.key);

  if (!b.typeLogged) reportTypes(b.ctx.tbl, b.destCols, row.values);
  b.typeLogged = true;

  RowResult result = syncRow(b, std::move(row));
  if (result == RowResult::Synced) ++b.syncedCount;
  if (result == RowResult::Failed) ++b.failedCount;
  if (result == RowResult::HostShort) b.tally.hostShort = true;
  if (result == RowResult::DestinationAway) b.tally.destinationAway = true;
  return result != RowResult::HostShort && result != RowResult::UpdateFailed &&
         result != RowResult::DestinationAway;
}

// Rows are read a chunk at a time, a chunk holding rows whose values come to at most this many
// bytes in text form (a wider row comes alone): a batch of wide rows then needs the memory of
// a few of them, not of the whole batch.
constexpr long long kChunkBytes = 4LL << 20;

// `{"k1","k2"}`: keys in text form as one array parameter.
void appendArrayItem(std::string& array, std::string_view item) {
  array += array.empty() ? "{\"" : ",\"";
  for (char ch : item) {
    if (ch == '"' || ch == '\\') array += '\\';
    array += ch;
  }
  array += '"';
}

// Reads and handles the rows of the batch's keys (the key step's result), a chunk at a time.
void takeRows(Batch& b, const common::PgResult& keys) {
  const int n = keys.rows();
  for (int next = 0; next < n;) {
    std::string array;
    long long bytes = 0;
    for (; next < n; ++next) {
      // No status update can single out a row without a key: copying it would repeat in every
      // cycle, so it stays pending until its key is filled in.
      if (keys.isNull(next, 0)) {
        common::logf("⚠️ Skipping a row of %s whose %s is NULL: its status cannot be recorded",
                     b.ctx.tbl.name, b.ctx.tbl.keyField);
        ++b.failedCount;
        continue;
      }
      const long long size = std::atoll(std::string(keys.text(next, 1)).c_str());
      if (!array.empty() && bytes + size > kChunkBytes) break;
      bytes += size;
      appendArrayItem(array, keys.text(next, 0));
    }
    if (array.empty()) return;
    array += '}';
    keepAlive();
    auto rows = b.statements.readRows.run({array});
    if (!rows) {
      // Read as the key step found them, so the source has failed since: its rows stay pending.
      common::logf("❌ SELECT query failed for table %s: %s", b.ctx.tbl.name,
                   common::logText(rows.error().message));
      common::logf("❌ Failed query was: %s", b.statements.readRows.sql());
      return;
    }
    // A row changed or marked since the key step is not among them; it waits for its turn.
    for (int r = 0; r < rows->rows(); ++r)
      if (!takeRow(b, *rows, r)) return;
  }
}

// The keys of the batch's pending rows, read whole before any update runs on the same
// connection.
std::optional<common::PgResult> selectPending(const BatchContext& b, const std::string& query) {
  common::logf("🔍 Executing SELECT query for table %s: %s", b.tbl.name, query);
  auto rows = exec(b.srcDb, query);
  if (!rows) {
    common::logf("❌ SELECT query failed for table %s: %s", b.tbl.name,
                 common::logText(rows.error().message));
    common::logf("❌ Failed query was: %s", query);
    return std::nullopt;
  }
  return std::move(*rows);
}

// Once the source has refused a status update of the table, whether it takes them now: an
// update of no row meets the same checks (read-only session, privileges) without changing
// anything, before any row is copied.
bool takesUpdates(const BatchContext& ctx, const BatchTables& tables) {
  if (ctx.sourceRefusesUpdates == nullptr || !*ctx.sourceRefusesUpdates) return true;
  auto probe = exec(ctx.srcDb, fmt::sprintf("UPDATE %s SET %s = %s WHERE false", tables.source.sql,
                                            ctx.syncStatusField, ctx.syncStatusField));
  if (!probe) {
    common::logf("⚠️ Skipping %s: %s still refuses status updates: %s", ctx.tbl.name,
                 ctx.sourceLabel, common::logText(probe.error().message));
    return false;
  }
  *ctx.sourceRefusesUpdates = false;
  common::logf("✅ %s takes status updates of %s again", ctx.sourceLabel, ctx.tbl.name);
  return true;
}

// Advisory lock keys of rowferry: this prefix in the upper half, the table's oid below.
constexpr long long kLockSpace = 0x72660000LL << 32;

// The session-level advisory lock on the batch's source table, held while it lives.
class TableLock {
 public:
  // Tries the lock on the source connection; held() says whether it was got. Logs why not.
  TableLock(const BatchContext& ctx, const TableName& source) : ctx_(ctx) {
    auto r = exec(ctx.srcDb,
                  fmt::sprintf("SELECT k, pg_try_advisory_lock(k) FROM "
                               "(SELECT %d + $1::regclass::oid::bigint AS k) s",
                               kLockSpace),
                  {source.sql});
    if (!r || r->rows() != 1 || r->columns() != 2) {
      common::logf("⚠️ Skipping %s: its lock could not be taken: %s", ctx.tbl.name,
                   r ? std::string("unexpected result shape") : common::logText(r.error().message));
      return;
    }
    key_ = std::string(r->text(0, 0));
    held_ = r->text(0, 1) == "t";
    if (!held_ && (ctx.lockedTold == nullptr || ctx.lockedTold->insert(ctx.tbl.name).second))
      common::logf(
          "⏭️ Skipping %s this cycle: another session holds its lock on %s "
          "(another rowferry on the same source)",
          ctx.tbl.name, ctx.sourceLabel);
  }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
  // A lost connection has taken the lock with it.
  ~TableLock() {
    if (held_ && PQstatus(ctx_.srcDb.get()) == CONNECTION_OK)
      (void)exec(ctx_.srcDb, "SELECT pg_advisory_unlock($1::bigint)", {key_});
  }
  bool held() const { return held_; }

 private:
  const BatchContext& ctx_;
  std::string key_;
  bool held_ = false;
};

}  // namespace

BatchTally syncBatch(const BatchContext& ctx) {
  BatchTally tally;
  if (ctx.tbl.keyField.empty()) {
    common::logf("⚠️ Skipping %s: missing key_field", ctx.tbl.name);
    return tally;
  }
  ctx.srcDb.forgetNotices();
  ctx.dstDb.forgetNotices();
  if (!tablesExist(ctx.srcDb, ctx.dstDb, ctx.tbl)) return tally;

  // Both names read as table names: the checks above refuse any other.
  auto source = parseTableName(ctx.tbl.name);
  auto dest = parseTableName(ctx.tbl.destTable);
  if (!source || !dest) return tally;
  const BatchTables tables{std::move(*source), std::move(*dest)};
  const TableLock lock(ctx, tables.source);
  if (!lock.held()) return tally;

  const SelectQuery query =
      buildSelectQuery(ctx.tbl, tables.source, ctx.batchSize, ctx.syncStatusField);
  auto rows = selectPending(ctx, query.sql);
  if (!rows) return tally;
  tally.selected = true;
  tally.pendingSeen = rows->rows();
  if (rows->rows() > 0 && !takesUpdates(ctx, tables)) {
    tally.updatesRefused = true;
    return tally;
  }

  Batch b{.ctx = ctx,
          .tables = tables,
          .destCols = query.destColumns,
          .statements = BatchStatements(ctx, tables, query),
          .transfer = ctx.sftpClient != nullptr ? copyingOver(*ctx.sftpClient, tally) : nullptr,
          .tally = tally};
  takeRows(b, *rows);
  common::logf("✅ Table %s: synced=%d, failed=%d", ctx.tbl.name, b.syncedCount, b.failedCount);
  return tally;
}

}  // namespace rowferry
