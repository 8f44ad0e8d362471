/*
 * Checks that buildLogPath puts the log file in a directory named after the configuration, and
 * that empty, "." and ".." names are resolved before the file name is added.
 */
#include "rowferry/daemon.h"

#include <gtest/gtest.h>

namespace rowferry {
namespace {

TEST(BuildLogPath, PlacesTheFileUnderTheConfigurationName) {
  const std::pair<const char*, const char*> cases[] = {
      {"site-a", "/var/log/tesselware/softswitch/rowferry/site-a/data-transfer.log"},
      {"", "/var/log/tesselware/softswitch/rowferry/data-transfer.log"},
      {".", "/var/log/tesselware/softswitch/rowferry/data-transfer.log"},
      {"..", "/var/log/tesselware/softswitch/data-transfer.log"},
      {"nightly.prod", "/var/log/tesselware/softswitch/rowferry/nightly.prod/data-transfer.log"},
  };
  // Each name is streamed into the failure message so that a failing case shows its input; ".."
  // climbs one level above the base directory.
  for (auto [name, path] : cases) EXPECT_EQ(buildLogPath(name), path) << name;
}

}  // namespace
}  // namespace rowferry
