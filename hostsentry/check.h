// The report of `hostsentry -check` on /etc/default/tessel.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/check_report.h"
#include "common/error.h"
#include "hostsentry/host_metrics.h"
#include "hostsentry/settings.h"

namespace hostsentry {

// The report of `hostsentry -check`: the effective settings (community as ***), the derived
// load thresholds for `numCpu` processors (empty: they could not be counted), what the run
// would use, and every problem: a file that cannot be loaded, the unknown names above,
// values that do not parse or are empty (their default is used), values that stop the
// start or keep every trap from being sent, and each watched interface that is not among
// `present`, the host's interfaces (or the network counters that cannot be read).
common::CheckReport checkSettings(
    const std::expected<IniFile, common::Error>& file, std::optional<int> numCpu,
    const std::expected<std::vector<NetCounters>, common::Error>& present);

}  // namespace hostsentry
