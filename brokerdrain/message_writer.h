// One file per message in the output directory:
//   <prefix>_<yyyymmdd_hhmmss>_<broker, see cleanBrokerName>_<uuid v4>.<extension>
// holding "[yyyy-mm-dd hh:mm:ss] " and then the decoded body (or the raw body when it is
// not Base64), with nothing after it.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "brokerdrain/error.h"
#include "brokerdrain/merged_message.h"
#include "brokerdrain/settings.h"

namespace brokerdrain {

// "20260205_073722" in local time.
std::string nameTimestamp(std::chrono::system_clock::time_point t);

// "2026-02-05 07:37:22" in local time.
std::string contentTimestamp(std::chrono::system_clock::time_point t);

// The broker entry as a file name part: every "tcp://" removed, then every character that
// cannot stand in a Linux or Windows file name (/ \ < > : " | ? * and control characters)
// as "_". tcp://host:port gives host_port.
std::string cleanBrokerName(std::string_view broker);

// A fresh random version-4 UUID in lower-case 8-4-4-4-12 form. Ends the process when
// the system's random source fails, as no unique name can be made without it.
std::string newMessageUuid();

// `dir` joined with `name` by the platform's path rules and cleaned (lexically normal, with
// the preferred separators).
std::filesystem::path outputPath(const std::string& dir, std::string_view name);

// `out.dir` joined with a new unique name, as outputPath does.
std::filesystem::path generateUniqueFilename(const OutputCfg& out, std::string_view broker);

// Leading and trailing white space removed.
std::string_view trimSpace(std::string_view s);

// Writes one message file and logs what it did. The file appears under its final name
// only when complete: it is written under a temporary name beside it first.
std::expected<void, Error> writeMessageToFile(const OutputCfg& out, const MergedMessage& msg);

// The same, for a caller that has decoded the trimmed body already.
std::expected<void, Error> writeMessageToFile(const OutputCfg& out, const MergedMessage& msg,
                                              const std::expected<std::string, Error>& decoded);

}  // namespace brokerdrain
