// The file step of a batch: before a row is inserted, every file its file columns name is
// copied to the same path on the destination host.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "rowferry/row_values.h"

namespace rowferry {

using common::Error;

// Destination column name -> value of one selected row.
using RowMap = std::map<std::string, Value>;

// Copies one local file to a remote path (the SFTP connection of the destination).
using FileTransfer = std::function<std::expected<void, Error>(const std::string& sourcePath,
                                                              const std::string& destPath)>;

// What the file step made of one row; the batch decides the row's status from it.
enum class FileOutcome {
  NoFiles,        // every file column is NULL or empty: insert, status 1
  SourceMissing,  // the first path names a missing local file: insert, status 2
  Copied,         // every named file is on the destination host: insert, status 1
  CopyFailed,     // a copy failed or no SFTP connection: no insert, status -99
  HostShort,      // this host is short of descriptors, memory or disk: the row stays pending
};

// Runs the pre-check and the copies for one row. `transfer` is null when the destination
// has no SFTP connection this cycle; `sftpShortage` then says why, when the cause was a
// shortage of this host. The cause of HostShort goes to `shortage`.
FileOutcome runFileStep(const RowMap& row, const std::vector<std::string>& fileColumns,
                        const FileTransfer* transfer, const Error* sftpShortage = nullptr,
                        std::optional<Error>* shortage = nullptr);

}  // namespace rowferry
