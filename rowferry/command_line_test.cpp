#include "rowferry/command_line.h"

#include <gtest/gtest.h>

namespace rowferry {
namespace {

TEST(CommandLine, AcceptsEveryOptionForm) {
  using Args = std::vector<std::string>;
  const std::pair<Args, Options> cases[] = {
      {{"-config", "/etc/a.yaml"}, {"/etc/a.yaml", false}},
      {{"--config=/etc/a.yaml"}, {"/etc/a.yaml", false}},
      {{"-config=/etc/a=b.yaml", "-version"}, {"/etc/a=b.yaml", true}},
      {{"--version", "-config", "x"}, {"x", true}},
      {{"-version=false"}, {"", false}},
      {{"-config", "x", "stray", "-nonsense"}, {"x", false}},  // arguments after options ignored
      {{}, {"", false}},
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = parseCommandLine(args);
    ASSERT_TRUE(std::holds_alternative<Options>(r));
    EXPECT_EQ(std::get<Options>(r).config, want.config);
    EXPECT_EQ(std::get<Options>(r).version, want.version);
  }
}

TEST(CommandLine, HelpExitsZeroAndBadOptionsExitTwo) {
  using Args = std::vector<std::string>;
  const std::pair<Args, int> cases[] = {
      {{"-h"}, 0}, {{"--help"}, 0}, {{"-verbose"}, 2}, {{"-config"}, 2}, {{"-version=maybe"}, 2},
  };
  for (const auto& [args, status] : cases) {
    SCOPED_TRACE(args[0]);
    auto r = parseCommandLine(args);
    ASSERT_TRUE(std::holds_alternative<EarlyExit>(r));
    const auto& e = std::get<EarlyExit>(r);
    EXPECT_EQ(e.status, status);
    EXPECT_NE(e.err.find("Path to configuration file (required)"), std::string::npos);
    EXPECT_NE(e.err.find("Show version information"), std::string::npos);
  }
}

}  // namespace
}  // namespace rowferry
