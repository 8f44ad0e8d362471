/*
 * Tests the parser against a spec with one value option, config, and one flag, check, plus fixed
 * usage and version texts. The cases cover the spellings of options and values, where the options
 * end, the order in which -version and errors are decided, and the texts and statuses of -help and
 * of each refusal.
 */
#include "common/command_line.h"

#include <gtest/gtest.h>

namespace common {
namespace {

constexpr CommandOption kOptions[] = {{"config", true}, {"check"}};

// Only whether stray arguments are allowed changes between tests.
CommandLineSpec spec(bool takesArguments) {
  return {.program = "prog",
          .options = kOptions,
          .usage = "Usage: prog\n",
          .version = "prog 1.0\n",
          .takesArguments = takesArguments};
}

TEST(CommandLine, FormsOfOptionsAndWhereTheyEnd) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    std::string config;
    bool check;
    Args arguments;
  };
  // "-config=" keeps an empty value, and an option after a plain word is an argument: {"x",
  // "-check"} leaves check off.
  const Case cases[] = {
      {{"-config", "a", "--check"}, "a", true, {}},
      {{"--config=b=c", "-check=false"}, "b=c", false, {}},
      {{"-config", "-check"}, "-check", false, {}},  // a value may start with a dash
      {{"-config=", "-check=T"}, "", true, {}},
      {{"-config=a", "-config=b"}, "b", false, {}},  // the last one counts
      {{"-check", "--", "-config", "x"}, "", true, {"-config", "x"}},
      {{"x", "-check"}, "", false, {"x", "-check"}},
      {{"-check", "-"}, "", true, {"-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto got = parseCommandLine(spec(true), c.args);
    // On failure, prints the error text so that a refused case shows why.
    ASSERT_TRUE(std::holds_alternative<CommandLine>(got)) << std::get<EarlyExit>(got).err;
    const auto& line = std::get<CommandLine>(got);
    EXPECT_EQ(line.value("config"), c.config);
    EXPECT_EQ(line.flag("check"), c.check);
    EXPECT_EQ(line.arguments, c.arguments);
  }
}

TEST(CommandLine, VersionWinsOnceTheLineIsRead) {
  using Args = std::vector<std::string>;
  for (const Args& args : {Args{"-version"}, Args{"-config", "a", "--version=true", "-check"}}) {
    auto got = parseCommandLine(spec(false), args);
    ASSERT_TRUE(std::holds_alternative<EarlyExit>(got));
    EXPECT_EQ(std::get<EarlyExit>(got).status, 0);
    EXPECT_EQ(std::get<EarlyExit>(got).out, "prog 1.0\n");
  }
  // -version=0 turns the version request off, so the line parses normally.
  EXPECT_TRUE(std::holds_alternative<CommandLine>(parseCommandLine(spec(false), {{"-version=0"}})));
  // An unknown option after -version is an error with status 2, because the version is answered
  // only for a line read without error.
  EXPECT_EQ(std::get<EarlyExit>(parseCommandLine(spec(false), {{"-version", "-x"}})).status, 2);
}

TEST(CommandLine, HelpAndRefusals) {
  using Args = std::vector<std::string>;
  // An empty second member marks a help case, which expects the usage on standard output with
  // status 0; otherwise the expected error line comes before the usage on standard error. "--help"
  // ends the reading before "-nonsense" is seen.
  const std::pair<Args, std::string> cases[] = {
      {{"-h"}, ""},
      {{"-check", "--help", "-nonsense"}, ""},
      {{"-nonsense"}, "prog: unknown option \"-nonsense\"\n"},
      {{"---check"}, "prog: bad option syntax \"---check\"\n"},
      {{"-=x"}, "prog: bad option syntax \"-=x\"\n"},
      {{"-config"}, "prog: option needs a value: -config\n"},
      {{"-check=maybe"}, "prog: invalid value \"maybe\" for -check\n"},
      {{"-check", "stray"}, "prog: unexpected argument \"stray\"\n"},
  };
  for (const auto& [args, error] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto got = parseCommandLine(spec(false), args);
    ASSERT_TRUE(std::holds_alternative<EarlyExit>(got));
    const auto& exit = std::get<EarlyExit>(got);
    if (error.empty()) {
      EXPECT_EQ(exit.status, 0);
      EXPECT_EQ(exit.out, "Usage: prog\n");
      EXPECT_EQ(exit.err, "");
    } else {
      EXPECT_EQ(exit.status, 2);
      EXPECT_EQ(exit.out, "");
      EXPECT_EQ(exit.err, error + "Usage: prog\n");
    }
  }
}

}  // namespace
}  // namespace common
