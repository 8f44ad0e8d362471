// rowferry's main routine: start-up, log file set-up and the endless sync cycle.
#pragma once

#include <expected>
#include <string>

#include "common/error.h"
#include "rowferry/metrics.h"
#include "rowferry/settings.h"

namespace rowferry {

inline constexpr const char* kLogBaseDir = "/var/log/tesselware/softswitch/rowferry";
inline constexpr const char* kLogFileName = "data-transfer.log";

// <log base>/<configuration name>/data-transfer.log, cleaned ("" drops the level, "." and
// ".." levels are resolved).
std::string buildLogPath(const std::string& configName);

// Creates the log directory and sends every later log line only to the rolling log file.
// The error is the complete line to write before exiting with status 1.
std::expected<void, common::Error> setupLogging(const std::string& logFile,
                                                const DaemonConfig& daemon);

// The effective destination entry: the destination with the configuration's database
// unless the destination names a fixed one.
DbConfig destConfigFor(const DbConfig& configuration, const DbConfig& destination);

// Runs the cycle for ever, keeping `metrics` and systemd's status line current and telling
// systemd it is ready once the index pass is done.
[[noreturn]] void runCycles(const Config& config, Metrics& metrics);

}  // namespace rowferry
