// What an operator is told about /etc/default/tessel: the names in it that hostsentry does
// not read (at start-up as warnings, in -check as problems), and the whole -check report.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/check_report.h"
#include "common/error.h"
#include "hostsentry/settings.h"

namespace hostsentry {

// Names that look meant for hostsentry but that it never reads: a section named HOSTSENTRY
// but for case or separators ("[hostsentry]", "[Host_Sentry]"), and every key of the
// HOSTSENTRY section that is not one of ours, with the nearest known key as a hint. The
// other sections belong to other programs of the host and are left alone.
std::vector<std::string> unknownNameFindings(const IniFile& file);

// The report of `hostsentry -check`: the effective settings (community as ***), the derived
// load thresholds for `numCpu` processors (empty: they could not be counted), what the run
// would use, and every problem: a file that cannot be loaded, the unknown names above,
// values that do not parse or are empty (their default is used), and values that stop the
// start or keep every trap from being sent.
common::CheckReport checkSettings(const std::expected<IniFile, common::Error>& file,
                                  std::optional<int> numCpu);

}  // namespace hostsentry
