/*
 * Three table-driven tests of parseCommandLine: the option spellings it accepts, the early exits
 * with status 0 for help and 2 for errors, and -version answering with the banner alone. The cases
 * pin parser details a change could break unnoticed, such as values that begin with a dash and
 * stray trailing arguments.
 */
#include "rowferry/command_line.h"

#include <gtest/gtest.h>

namespace rowferry {
namespace {

TEST(CommandLine, AcceptsEveryOptionForm) {
  using Args = std::vector<std::string>;
  // Notable forms: the value is split at the first '=' only ("/etc/a=b.yaml"), "-version=false"
  // turns the flag off, "-99" after -requeue is a value and not an option, and empty arguments
  // parse, since a missing -config is not refused here.
  const std::pair<Args, Options> cases[] = {
      {{"-config", "/etc/a.yaml"}, {.config = "/etc/a.yaml"}},
      {{"--config=/etc/a.yaml"}, {.config = "/etc/a.yaml"}},
      {{"-config=/etc/a=b.yaml", "-version=false"}, {.config = "/etc/a=b.yaml"}},
      {{"-check=true", "-config", "x"}, {.config = "x", .check = true}},
      {{"-config", "x", "stray", "-nonsense"}, {.config = "x"}},  // arguments after options ignored
      {{}, {}},
      {{"-config", "x", "--check"}, {.config = "x", .check = true}},
      {{"-config", "x", "-requeue", "-99"}, {.config = "x", .requeue = "-99"}},
      {{"-requeue=-1", "-table", "public.t", "-destination=1", "-config", "x"},
       {.config = "x", .requeue = "-1", .table = "public.t", .destination = "1"}},
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = parseCommandLine(args);
    ASSERT_TRUE(std::holds_alternative<Options>(r));
    const auto& got = std::get<Options>(r);
    EXPECT_EQ(got.config, want.config);
    EXPECT_EQ(got.check, want.check);
    EXPECT_EQ(got.requeue, want.requeue);
    EXPECT_EQ(got.table, want.table);
    EXPECT_EQ(got.destination, want.destination);
  }
}

TEST(CommandLine, HelpExitsZeroAndBadOptionsExitTwo) {
  using Args = std::vector<std::string>;
  // "-table t" and "-check -requeue -99" fail on the combination rules added in command_line.cpp;
  // the others fail inside the common parser.
  const std::pair<Args, int> cases[] = {
      {{"-h"}, 0},          {{"--help"}, 0},         {{"-verbose"}, 2},
      {{"-config"}, 2},     {{"-version=maybe"}, 2}, {{"-requeue"}, 2},
      {{"-table", "t"}, 2}, {{"-check=maybe"}, 2},   {{"-check", "-requeue", "-99"}, 2},
  };
  for (const auto& [args, status] : cases) {
    // args[0] is enough to tell these cases apart in a failure message.
    SCOPED_TRACE(args[0]);
    auto r = parseCommandLine(args);
    ASSERT_TRUE(std::holds_alternative<common::EarlyExit>(r));
    const auto& e = std::get<common::EarlyExit>(r);
    EXPECT_EQ(e.status, status);
    // Help asked for goes to standard output, after an error to standard error.
    const std::string& usage = status == 0 ? e.out : e.err;
    EXPECT_NE(usage.find("Path to configuration file (required)"), std::string::npos);
    EXPECT_NE(usage.find("Show version information"), std::string::npos);
  }
}

// -version wins even beside "-table t", which alone would be an error, and the settings path is
// never opened, as /nonexistent.yaml shows.
TEST(CommandLine, VersionPrintsTheBannerWithoutReadingTheSettings) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"-version"},
                                             {"--version", "-config", "/nonexistent.yaml"},
                                             {"-table", "t", "-version"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = parseCommandLine(args);
    ASSERT_TRUE(std::holds_alternative<common::EarlyExit>(r));
    const auto& e = std::get<common::EarlyExit>(r);
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.out, "Rowferry - Version 1.0.0\nPostgreSQL Database Synchronization Daemon\n");
    EXPECT_EQ(e.err, "");
  }
}

}  // namespace
}  // namespace rowferry
