// `rowferry -requeue STATUS`: makes rows that a batch marked with a final status (-99 after a
// failed file copy, say) pending again, so the next cycle copies them once more.
#pragma once

#include <cstdio>
#include <expected>
#include <string>
#include <vector>

#include "common/error.h"
#include "rowferry/settings.h"

namespace rowferry {

struct RequeueRequest {
  std::string status;       // as given on the command line; must be an integer
  std::string table;        // a table `name` of the settings; empty for all
  std::string destination;  // a destination's `name` or its index; empty for all
};

// One status column of one source table whose rows are to be set back to NULL.
struct RequeueTarget {
  std::size_t configuration;  // index into Config::configurations
  std::string table;
  std::string statusField;
};

// The columns the request reaches; every name comes from the settings. A -table or
// -destination that names nothing in the settings, or a status that is not an integer, is an
// error.
std::expected<std::vector<RequeueTarget>, common::Error> requeueTargets(const Config& config,
                                                                        const RequeueRequest& r);

// Sets the status column back to NULL where it holds `status`, in one transaction per source
// database, and writes one line per table and a total to `out`. Returns the total.
std::expected<long long, common::Error> requeueRows(const Config& config, const RequeueRequest& r,
                                                    std::FILE* out);

}  // namespace rowferry
