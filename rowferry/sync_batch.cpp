#include "rowferry/sync_batch.h"

#include "rowferry/file_step.h"
#include "rowferry/log.h"
#include "rowferry/pg_query.h"
#include "rowferry/row_values.h"
#include "rowferry/select_query.h"
#include "rowferry/sftp_session.h"
#include "rowferry/table_checks.h"

namespace rowferry {
namespace {

std::string statusUpdate(const TableConfig& tbl, const std::string& s, int status) {
  return fmt::sprintf("UPDATE %s SET %s=%d WHERE %s=$1", tbl.name, s, status, tbl.key_field);
}

void reportTypes(const TableConfig& tbl, const std::vector<std::string>& cols,
                 const std::vector<Value>& values) {
  logf("🧩 Data types for '%s':", tbl.name);
  for (std::size_t i = 0; i < cols.size(); ++i)
    logf("   %-20s → %-10s sample='%s'", cols[i], kindName(values[i].kind),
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

}  // namespace

void syncBatch(const DbConn& srcDB, const DbConn& dstDB, const TableConfig& tbl, int batchSize,
               const std::string& syncStatusField, SftpSession* sftpClient,
               const DBConfig& destConfig) {
  const std::string& S = syncStatusField;
  if (tbl.key_field.empty()) {
    logf("⚠️ Skipping %s: missing key_field", tbl.name);
    return;
  }
  if (!validateTableExists(srcDB, tbl.name, "SOURCE")) {
    logf("❌ Skipping sync for %s: source table does not exist", tbl.name);
    listAvailableSchemas(srcDB, "SOURCE");
    return;
  }
  if (!validateTableExists(dstDB, tbl.dest_table, "DESTINATION")) {
    logf("❌ Skipping sync for %s: destination table does not exist", tbl.dest_table);
    listAvailableSchemas(dstDB, "DESTINATION");
    return;
  }

  auto [query, destCols] = buildSelectQuery(tbl, batchSize, S);
  logf("🔍 Executing SELECT query for table %s: %s", tbl.name, query);
  // The whole result is read before any update runs on the same connection.
  auto rows = exec(srcDB, query);
  if (!rows) {
    logf("❌ SELECT query failed for table %s: %s", tbl.name, rows.error().message);
    logf("❌ Failed query was: %s", query);
    return;
  }

  FileTransfer transfer = [&](const std::string& from, const std::string& to) {
    return transferFile(*sftpClient, from, to, destConfig);
  };
  // Each row costs one insert and one update; the server parses and plans them once per batch.
  PreparedStatement insert(dstDB, insertStatement(tbl.dest_table, destCols),
                           static_cast<int>(destCols.size()) + 1);
  const std::string& insertSql = insert.sql();
  PreparedStatement markCopied(srcDB, statusUpdate(tbl, S, kStatusCopied), 1);
  PreparedStatement markWithoutFile(srcDB, statusUpdate(tbl, S, kStatusCopiedWithoutFile), 1);
  PreparedStatement markRefused(srcDB, statusUpdate(tbl, S, kStatusInsertRefused), 1);
  PreparedStatement markCopyFailed(srcDB, statusUpdate(tbl, S, kStatusFileCopyFailed), 1);
  int syncedCount = 0, failedCount = 0;
  bool typeLogged = false;

  for (int r = 0; r < rows->rows(); ++r) {
    if (rows->columns() != static_cast<int>(destCols.size()) + 1) {
      logf("⚠️ Scan failed: expected %d columns, got %d", destCols.size() + 1, rows->columns());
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
      logf("⚠️ Skipping a row of %s whose %s is NULL: its status cannot be recorded", tbl.name,
           tbl.key_field);
      ++failedCount;
      continue;
    }

    FileFlags flags;
    if (!tbl.file_columns.empty()) {
      RowMap row;
      for (std::size_t c = 0; c < destCols.size(); ++c) row.emplace(destCols[c], values[c]);
      flags = runFileStep(row, tbl.file_columns, sftpClient != nullptr ? &transfer : nullptr);
    }
    logf("🔍 DEBUG: Before file transfer check - keyVal=%s, hasFilesToTransfer=%s, "
         "fileTransferSuccess=%s, sourceFileNotAvailable=%s, len(FileColumns)=%d",
         keyText, boolText(flags.hasFilesToTransfer), boolText(flags.fileTransferSuccess),
         boolText(flags.sourceFileNotAvailable), tbl.file_columns.size());

    if (flags.hasFilesToTransfer && !flags.fileTransferSuccess && !flags.sourceFileNotAvailable) {
      logf("❌❌❌ ENTERING FILE TRANSFER FAILURE BLOCK - keyVal=%s ❌❌❌", keyText);
      logf("❌ Skipping INSERT for key=%s due to file transfer failure", keyText);
      logf("📝 About to execute UPDATE to set status=-99: %s (key: %s)", markCopyFailed.sql(),
           keyText);
      auto marked = markCopyFailed.run({toParam(key)});
      logf("📝 UPDATE execution completed for key=%s, checking error...", keyText);
      if (!marked)
        logf("❌ Failed to mark file transfer error: %s", marked.error().message);
      else
        logf("✅ Successfully marked record as file transfer failed (key=%s, status=-99)",
             keyText);
      ++failedCount;
      logf("🔍 DEBUG: Continuing to next record after file transfer failure (failedCount=%d)",
           failedCount);
      continue;
    }

    logf("🔍 DEBUG: Passed file transfer check, proceeding to INSERT for keyVal=%s", keyText);
    values.push_back(Value{ValueKind::Boolean, "true"});
    std::vector<Param> params;
    params.reserve(values.size());
    for (const auto& v : values) params.push_back(toParam(v));
    logf("📝 Executing INSERT query: %s (values: %s)", insertSql, valueListText(values));
    auto inserted = insert.run(params);
    if (!inserted) {
      const Error& err = inserted.error();
      logf("❌ INSERT query failed: %s", err.message);
      logf("❌ Failed INSERT query was: %s", insertSql);
      logf("❌ Failed INSERT values were: %s", valueListText(values));
      if (isConnectionError(err)) {
        logf("🚫 Connection issue for %s: %s", tbl.name, err.message);
        continue;
      }
      logf("📝 Executing error mark UPDATE query: %s (key: %s)", markRefused.sql(), keyText);
      if (auto marked = markRefused.run({toParam(key)}); !marked) {
        logf("❌ Error mark UPDATE query failed: %s", marked.error().message);
        logf("❌ Failed UPDATE query was: %s", markRefused.sql());
        logf("⚠️ Failed marking error row %s: %s", keyText, marked.error().message);
      }
      logf("❌ Insert failed for %s key=%s: %s", tbl.name, keyText, err.message);
      ++failedCount;
      continue;
    }

    int status = flags.sourceFileNotAvailable ? kStatusCopiedWithoutFile : kStatusCopied;
    if (flags.sourceFileNotAvailable)
      logf("ℹ️ Marking record with status=2 (source file not available) for key=%s", keyText);
    PreparedStatement& mark = flags.sourceFileNotAvailable ? markWithoutFile : markCopied;
    logf("📝 Executing status UPDATE query: %s (key: %s, status: %d)", mark.sql(), keyText, status);
    if (auto marked = mark.run({toParam(key)}); !marked) {
      logf("❌ Status UPDATE query failed: %s", marked.error().message);
      logf("❌ Failed UPDATE query was: %s", mark.sql());
      logf("⚠️ Failed marking status for key=%s: %s", keyText, marked.error().message);
      continue;
    }
    ++syncedCount;
  }
  logf("✅ Table %s: synced=%d, failed=%d", tbl.name, syncedCount, failedCount);
}

}  // namespace rowferry
