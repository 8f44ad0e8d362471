#include "rowferry/sync_batch.h"

#include <sys/stat.h>

#include "common/logf.h"
#include "common/pg_statement.h"
#include "rowferry/file_step.h"
#include "rowferry/row_values.h"
#include "rowferry/select_query.h"
#include "rowferry/sftp_session.h"
#include "rowferry/table_checks.h"
#include "rowferry/watchdog.h"

namespace rowferry {
namespace {

using common::PreparedStatement;

std::string statusUpdate(const TableConfig& tbl, const std::string& s, int status) {
  return fmt::sprintf("UPDATE %s SET %s=%d WHERE %s=$1", tbl.name, s, status, tbl.keyField);
}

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

// The DEBUG line written for every row, in the flags that operators grep for.
void logFileOutcome(const std::string& keyText, FileOutcome outcome, std::size_t fileColumns) {
  bool hasFiles = outcome == FileOutcome::Copied || outcome == FileOutcome::CopyFailed;
  common::logf(
      "🔍 DEBUG: Before file transfer check - keyVal=%s, hasFilesToTransfer=%s, "
      "fileTransferSuccess=%s, sourceFileNotAvailable=%s, len(FileColumns)=%d",
      keyText, common::boolText(hasFiles), common::boolText(outcome != FileOutcome::CopyFailed),
      common::boolText(outcome == FileOutcome::SourceMissing), fileColumns);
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

enum class RowResult { Synced, Failed, LeftPending };

// The statements of one batch: each row costs one insert and one update, which the server
// parses and plans once per batch.
struct BatchStatements {
  BatchStatements(const DbConn& srcDb, const DbConn& dstDb, const TableConfig& tbl,
                  const std::string& statusField, const std::vector<std::string>& destCols)
      : insert(dstDb.get(), "rowferry", insertStatement(tbl.destTable, destCols),
               static_cast<int>(destCols.size()) + 1),
        markCopied(srcDb.get(), "rowferry", statusUpdate(tbl, statusField, kStatusCopied), 1),
        markWithoutFile(srcDb.get(), "rowferry",
                        statusUpdate(tbl, statusField, kStatusCopiedWithoutFile), 1),
        markRefused(srcDb.get(), "rowferry", statusUpdate(tbl, statusField, kStatusInsertRefused),
                    1),
        markCopyFailed(srcDb.get(), "rowferry",
                       statusUpdate(tbl, statusField, kStatusFileCopyFailed), 1) {}
  PreparedStatement insert;
  PreparedStatement markCopied;
  PreparedStatement markWithoutFile;
  PreparedStatement markRefused;
  PreparedStatement markCopyFailed;
};

// `failedCount` counts this row already.
RowResult markCopyFailed(BatchStatements& st, const Value& key, const std::string& keyText,
                         int failedCount, BatchTally& tally) {
  common::logf("❌❌❌ ENTERING FILE TRANSFER FAILURE BLOCK - keyVal=%s ❌❌❌", keyText);
  common::logf("❌ Skipping INSERT for key=%s due to file transfer failure", keyText);
  common::logf("📝 About to execute UPDATE to set status=-99: %s (key: %s)", st.markCopyFailed.sql(),
               keyText);
  auto marked = st.markCopyFailed.run({toParam(key)});
  common::logf("📝 UPDATE execution completed for key=%s, checking error...", keyText);
  if (!marked)
    common::logf("❌ Failed to mark file transfer error: %s", marked.error().message);
  else {
    ++tally.marked[statusIndex(kStatusFileCopyFailed)];
    common::logf("✅ Successfully marked record as file transfer failed (key=%s, status=-99)",
                 keyText);
  }
  common::logf("🔍 DEBUG: Continuing to next record after file transfer failure (failedCount=%d)",
               failedCount);
  return RowResult::Failed;
}

// Inserts the row and records its status (1, or 2 when its file was missing; -1 when the
// destination refused it). A lost connection leaves the row pending for the next cycle.
RowResult insertAndMark(BatchStatements& st, const TableConfig& tbl, std::vector<Value> values,
                        const Value& key, const std::string& keyText, FileOutcome outcome,
                        BatchTally& tally) {
  values.push_back(Value{ValueKind::Boolean, "true"});
  std::vector<common::PgParam> params;
  params.reserve(values.size());
  for (const auto& v : values) params.push_back(toParam(v));
  const std::string& insertSql = st.insert.sql();
  st.insert.send(params);
  // The row's lines are made once the insert is on its way, while the server works on it.
  logFileOutcome(keyText, outcome, tbl.fileColumns.size());
  common::logf("🔍 DEBUG: Passed file transfer check, proceeding to INSERT for keyVal=%s", keyText);
  common::logf("📝 Executing INSERT query: %s (values: %s)", insertSql, valueListText(values));
  if (auto inserted = st.insert.finish(); !inserted) {
    const Error& err = inserted.error();
    common::logf("❌ INSERT query failed: %s", err.message);
    common::logf("❌ Failed INSERT query was: %s", insertSql);
    common::logf("❌ Failed INSERT values were: %s", valueListText(values));
    if (isConnectionError(err)) {
      common::logf("🚫 Connection issue for %s: %s", tbl.name, err.message);
      return RowResult::LeftPending;
    }
    common::logf("📝 Executing error mark UPDATE query: %s (key: %s)", st.markRefused.sql(),
                 keyText);
    if (auto marked = st.markRefused.run({toParam(key)}); !marked) {
      common::logf("❌ Error mark UPDATE query failed: %s", marked.error().message);
      common::logf("❌ Failed UPDATE query was: %s", st.markRefused.sql());
      common::logf("⚠️ Failed marking error row %s: %s", keyText, marked.error().message);
    } else {
      ++tally.marked[statusIndex(kStatusInsertRefused)];
    }
    common::logf("❌ Insert failed for %s key=%s: %s", tbl.name, keyText, err.message);
    return RowResult::Failed;
  }

  bool withoutFile = outcome == FileOutcome::SourceMissing;
  int status = withoutFile ? kStatusCopiedWithoutFile : kStatusCopied;
  if (withoutFile)
    common::logf("ℹ️ Marking record with status=2 (source file not available) for key=%s",
                 keyText);
  PreparedStatement& mark = withoutFile ? st.markWithoutFile : st.markCopied;
  mark.send({toParam(key)});
  // Made while the server works on the update.
  common::logf("📝 Executing status UPDATE query: %s (key: %s, status: %d)", mark.sql(), keyText,
               status);
  if (auto marked = mark.finish(); !marked) {
    common::logf("❌ Status UPDATE query failed: %s", marked.error().message);
    common::logf("❌ Failed UPDATE query was: %s", mark.sql());
    common::logf("⚠️ Failed marking status for key=%s: %s", keyText, marked.error().message);
    return RowResult::LeftPending;
  }
  ++tally.marked[statusIndex(status)];
  return RowResult::Synced;
}

}  // namespace

BatchTally syncBatch(const DbConn& srcDb, const DbConn& dstDb, const TableConfig& tbl,
                     int batchSize, const std::string& syncStatusField, SftpSession* sftpClient) {
  BatchTally tally;
  if (tbl.keyField.empty()) {
    common::logf("⚠️ Skipping %s: missing key_field", tbl.name);
    return tally;
  }
  srcDb.forgetNotices();
  dstDb.forgetNotices();
  if (!tablesExist(srcDb, dstDb, tbl)) return tally;

  auto [query, destCols] = buildSelectQuery(tbl, batchSize, syncStatusField);
  common::logf("🔍 Executing SELECT query for table %s: %s", tbl.name, query);
  // The whole result is read before any update runs on the same connection.
  auto rows = exec(srcDb, query);
  if (!rows) {
    common::logf("❌ SELECT query failed for table %s: %s", tbl.name, rows.error().message);
    common::logf("❌ Failed query was: %s", query);
    return tally;
  }
  tally.selected = true;
  tally.pendingSeen = rows->rows();

  FileTransfer transfer = [&](const std::string& from, const std::string& to) {
    common::Unheld copying;  // the copy's own lines go out as it goes
    keepAlive();
    // The size as found just before the copy, which reads the file to its end.
    struct stat st {};
    const bool sized = ::stat(from.c_str(), &st) == 0;
    auto done = transferFile(*sftpClient, from, to);
    if (done) {
      ++tally.filesCopied;
      if (sized) tally.bytesCopied += st.st_size;
    }
    return done;
  };
  BatchStatements statements(srcDb, dstDb, tbl, syncStatusField, destCols);
  int syncedCount = 0, failedCount = 0;
  bool typeLogged = false;

  for (int r = 0; r < rows->rows(); ++r) {
    // A row makes several lines between two statements; they go to the log file in one
    // write as soon as the next statement has been sent or a copy starts (see
    // common::PreparedStatement), never held while the row waits for a server.
    common::LineHold hold(common::programLog());
    keepAlive();
    if (rows->columns() != static_cast<int>(destCols.size()) + 1) {
      common::logf("⚠️ Scan failed: expected %d columns, got %d", destCols.size() + 1,
                   rows->columns());
      continue;
    }
    Value key = readValue(*rows, r, 0);
    std::vector<Value> values;
    values.reserve(destCols.size() + 1);
    for (std::size_t c = 0; c < destCols.size(); ++c)
      values.push_back(readValue(*rows, r, static_cast<int>(c) + 1));
    const std::string keyText = displayText(key);

    if (!typeLogged) reportTypes(tbl, destCols, values);
    typeLogged = true;

    // No status update can single out a row without a key: copying it would repeat in
    // every cycle, so it stays pending until its key is filled in.
    if (key.kind == ValueKind::Null) {
      common::logf("⚠️ Skipping a row of %s whose %s is NULL: its status cannot be recorded",
                   tbl.name, tbl.keyField);
      ++failedCount;
      continue;
    }

    FileOutcome outcome = FileOutcome::NoFiles;
    if (!tbl.fileColumns.empty()) {
      RowMap row;
      for (std::size_t c = 0; c < destCols.size(); ++c) row.emplace(destCols[c], values[c]);
      outcome = runFileStep(row, tbl.fileColumns, sftpClient != nullptr ? &transfer : nullptr);
    }
    RowResult result;
    if (outcome == FileOutcome::CopyFailed) {
      logFileOutcome(keyText, outcome, tbl.fileColumns.size());
      result = markCopyFailed(statements, key, keyText, failedCount + 1, tally);
    } else {
      // The row's file step line comes with the insert's lines.
      result = insertAndMark(statements, tbl, std::move(values), key, keyText, outcome, tally);
    }
    if (result == RowResult::Synced) ++syncedCount;
    if (result == RowResult::Failed) ++failedCount;
  }
  common::logf("✅ Table %s: synced=%d, failed=%d", tbl.name, syncedCount, failedCount);
  return tally;
}

}  // namespace rowferry
