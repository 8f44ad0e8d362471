/*
 * Decides how one row's files reach the destination host before the row is inserted. Only the
 * first column that names a file is checked locally with stat, so that a missing source is caught
 * before any copy starts. Each text path is then copied, in column order, to the same remote path
 * through the given transfer function. Resource shortages of this host become HostShort, with the
 * cause handed back, so the row is left for a later cycle instead of being marked failed. pathIn
 * is the shared test for whether a column value names a file.
 */
#include "rowferry/file_step.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/host_limits.h"
#include "common/log_text.h"
#include "common/logf.h"
#include "rowferry/host_shortage.h"

namespace rowferry {
namespace {

// Only a non-empty text names a file; byte strings (character(n) too) never do.
const std::string* pathIn(const RowMap& row, const std::string& column) {
  // A null result covers four cases alike: no such column, a NULL value, a byte string, and empty
  // text.
  auto it = row.find(column);
  if (it == row.end() || it->second.kind != ValueKind::Text || it->second.text.empty())
    return nullptr;
  return &it->second.text;
}

}  // namespace

FileOutcome runFileStep(const RowMap& row, const std::vector<std::string>& fileColumns,
                        const FileTransfer* transfer, const Error* sftpShortage,
                        std::optional<Error>* shortage) {
  // A shortage of this host says nothing about the row: it waits for the next cycle.
  auto hostShort = [&](Error cause) {
    // With no `shortage` out-parameter the cause is dropped, but the outcome is still HostShort.
    if (shortage != nullptr) *shortage = std::move(cause);
    return FileOutcome::HostShort;
  };
  // Only the first path is checked beforehand.
  const std::string* first = nullptr;
  // The assignment inside the condition leaves `first` on the first path found, or null when no
  // column names one.
  for (const auto& column : fileColumns)
    if ((first = pathIn(row, column)) != nullptr) break;
  if (first == nullptr) {
    common::logLine("ℹ️ No files to transfer (all file columns empty/null)");
    return FileOutcome::NoFiles;
  }
  struct stat st {};
  // Any other stat failure that is not a shortage, such as a permission error, falls through to
  // the copies, which then report it.
  if (::stat(first->c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) {
      common::logf("⚠️ Source file does not exist: %s", common::logText(*first));
      common::logLine("ℹ️ Source file not available, will insert record with status=2");
      return FileOutcome::SourceMissing;
    }
    if (common::isLocalShortage(err)) return hostShort(shortageError("stat " + *first, err));
  }
  // A missing first file was already reported above, so it stays SourceMissing even when there is
  // no SFTP connection.
  if (transfer == nullptr && sftpShortage != nullptr) return hostShort(*sftpShortage);
  if (transfer == nullptr) {
    common::logLine(
        "⚠️ File columns configured but SFTP connection unavailable, marking as failed");
    return FileOutcome::CopyFailed;
  }
  common::logf("📤 Processing file transfers for %d file column(s)", fileColumns.size());
  // This loop visits every column again, including the first. A later missing file is not checked
  // with stat, so only its failed copy reveals it. The first failure stops the loop, and files
  // already copied stay on the remote host.
  for (const auto& column : fileColumns) {
    auto it = row.find(column);
    if (it == row.end()) {
      common::logf("⚠️ File column '%s' not found in field_map, skipping", column);
    } else if (it->second.kind == ValueKind::Null) {
      common::logf("ℹ️ File column '%s' is NULL, skipping transfer", column);
    } else if (it->second.kind != ValueKind::Text) {
      common::logf("⚠️ File column '%s' is not a string, skipping", column);
    } else if (it->second.text.empty()) {
      common::logf("ℹ️ File column '%s' is empty, skipping transfer", column);
    } else {
      const std::string& path = it->second.text;
      common::logf("📤 Transferring file from column '%s': %s", column, common::logText(path));
      if (auto done = (*transfer)(path, path); !done) {
        common::logf("❌ File transfer failed for %s: %s", common::logText(path),
                     common::logText(done.error().message));
        // isShortage, not the file, decides between leaving the row pending and failing it.
        if (isShortage(done.error())) return hostShort(done.error());
        return FileOutcome::CopyFailed;
      }
    }
  }
  return FileOutcome::Copied;
}

}  // namespace rowferry
