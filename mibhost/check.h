// `mibhost -check`: the fixed values a start uses and what can be found wrong with the host
// without connecting to snmpd or PostgreSQL and without running a probe.
#pragma once

#include <filesystem>
#include <string>

#include "common/check_report.h"

namespace mibhost {

inline constexpr const char* kDatabaseSocketDir = "/var/run/postgresql";
inline constexpr const char* kDatabaseSocketFile = ".s.PGSQL.5432";

// Where the checks look; the defaults are what a start uses.
struct CheckPlaces {
  std::filesystem::path agentxSocket;
  std::filesystem::path databaseSocketDir;
  std::string searchPath;  // PATH, for the probe commands
};
CheckPlaces startPlaces();

common::CheckReport checkSetup(const CheckPlaces& places);

// The -h text.
std::string usageText();

}  // namespace mibhost
