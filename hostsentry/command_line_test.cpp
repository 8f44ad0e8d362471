/*
 * Table test of parseCommandLine. Each argument list either runs with the expected Options or ends
 * early with a status, and the early text must name the program on the stream that matches that
 * status.
 */
#include "hostsentry/command_line.h"

#include <gtest/gtest.h>

namespace hostsentry {
namespace {

TEST(CommandLine, OptionsHelpAndRefusals) {
  struct Case {
    std::vector<std::string> args;
    // 0 is expected for help and version, 2 for a refused option or any stray argument.
    int exitStatus;  // -1: runs with `options`
    Options options = {};
  };
  // -help after -check still ends with status 0, so help takes precedence over a valid option.
  const Case cases[] = {
      {{}, -1},
      {{"-version"}, 0},
      {{"-check"}, -1, {.check = true}},
      {{"--check"}, -1, {.check = true}},
      {{"-h"}, 0},
      {{"--help"}, 0},
      {{"-check", "-help"}, 0},
      {{"-config"}, 2},
      {{"/etc/default/tessel"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto got = parseCommandLine(c.args);
    if (c.exitStatus < 0) {
      ASSERT_TRUE(std::holds_alternative<Options>(got));
      EXPECT_EQ(std::get<Options>(got).check, c.options.check);
    } else {
      ASSERT_TRUE(std::holds_alternative<common::EarlyExit>(got));
      const auto& exit = std::get<common::EarlyExit>(got);
      EXPECT_EQ(exit.status, c.exitStatus);
      // Status 0 puts its text on out; any other status puts it on err.
      EXPECT_NE((c.exitStatus == 0 ? exit.out : exit.err).find("hostsentry"), std::string::npos);
    }
  }
  auto refused = parseCommandLine({"-x"});
  // A refusal quotes the unknown option, then prints the usage.
  EXPECT_TRUE(std::get<common::EarlyExit>(refused).err.starts_with(
      "hostsentry: unknown option \"-x\"\nUsage: hostsentry"));
}

}  // namespace
}  // namespace hostsentry
