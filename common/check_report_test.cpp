/*
 * Tests the typo hints given for unknown keys, and the text and exit status of a check report. The
 * first case runs each word against one fixed list of known names. The second builds a report,
 * takes its text before and after a problem is added, and compares both texts together.
 */
#include "common/check_report.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(NearestName, TyposCaseAndSeparatorsAreNearOtherNamesAreNot) {
  constexpr std::string_view kKnown[] = {"where_condition", "key_field",       "host", "port",
                                         "max-load-cap",    "interval_seconds"};
  struct Case {
    std::string_view word;
    std::string_view nearest;
  } const kCases[] = {
      {"where_conditon", "where_condition"},   // a letter left out
      {"wehre_condition", "where_condition"},  // two letters swapped
      {"Key-Field", "key_field"},              // case and separator only
      {"max_load_cap", "max-load-cap"},
      {"hots", "host"},
      {"user", ""},  // near nothing
      {"prot", "port"},
      {"interval", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(nearestName(c.word, kKnown), c.nearest);
  }
  EXPECT_EQ(unknownKeyText("where_conditon", "tables[0]", kKnown),
            "unknown key \"where_conditon\" in tables[0]: did you mean \"where_condition\"?");
  // With no near key and an empty place, the text stops after the quoted key, with neither " in "
  // nor a hint.
  EXPECT_EQ(unknownKeyText("user", "", kKnown), "unknown key \"user\"");
  EXPECT_TRUE(sameNameLoosely("MAX_load-CAP", "max-load-cap"));
  EXPECT_FALSE(sameNameLoosely("max-load", "max-load-cap"));
}

TEST(CheckReport, PrintsSettingsUsesAndProblemsAndGivesTheExitStatus) {
  CheckReport report;
  report.setting("batch_size", "100");
  report.secret("password", "hunter2");
  report.secret("empty_password", "");
  report.uses("log file", "/var/log/x.log");
  EXPECT_EQ(report.exitStatus(), 0);
  // Taken before the problem is added, so this first text ends with "no problems found" and the
  // exit status is still 0.
  std::string text = report.text();
  report.problem("queueName is empty");
  EXPECT_EQ(report.exitStatus(), 1);
  text += report.text();
  EXPECT_EQ(text,
            "settings:\n  batch_size = 100\n  password = ***\n  empty_password = \n"
            "uses:\n  log file: /var/log/x.log\nno problems found\n"
            "settings:\n  batch_size = 100\n  password = ***\n  empty_password = \n"
            "uses:\n  log file: /var/log/x.log\nproblems:\n  - queueName is empty\n"
            "1 problem found\n");
  // The secret's value must appear nowhere in either text, not just be missing from its own line.
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace common
