// callpulse -check: the settings as a start would read them, and every problem.
#pragma once

#include <filesystem>

#include "common/check_report.h"

namespace callpulse {

// What `callpulse -check` prints: the settings as a start would read them (secrets as ***),
// the log file, the event socket and the endpoint, and every problem: a file that cannot be
// read or parsed, keys no setting knows, the sample's event-socket password, the shipped
// all-zero sample digest (or 64 zeros anywhere, on which the unit skips its start too), a
// client that follows no extension. Nothing is connected or written.
common::CheckReport checkSettings(const std::filesystem::path& path);

}  // namespace callpulse
