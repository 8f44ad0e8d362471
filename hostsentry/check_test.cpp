/*
 * Tests the -check report and the settings parser. Each case parses settings text with
 * parseIniFile, passes it to checkSettings with a processor count and a list of the host's
 * interfaces, and compares the report's problems with the expected list. Some cases also check the
 * printed text and the status that print returns. Unless a case needs otherwise, the count is 4
 * and the interfaces are kEthHost, so the outcome depends only on the arguments given.
 */
#include "hostsentry/check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "hostsentry/command_line.h"

namespace hostsentry {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// A host with the default's interfaces.
const std::vector<NetCounters> kEthHost{{.name = "lo"}, {.name = "eth0"}, {.name = "eth1"}};

// A parse failure fails the test but returns an empty IniFile, so the case still runs and shows up
// as a mismatched problem list rather than a crash.
IniFile parsed(std::string_view text) {
  auto f = parseIniFile(text);
  EXPECT_TRUE(f) << f.error().message;
  return f.value_or(IniFile{});
}

// print writes into an empty temporary file, so ftell afterwards gives the byte count. The buffer
// is sized to it, the file is rewound and read back, and resize trims the buffer to what fread
// really returned. print's return value is handed out through status.
std::string printed(const common::CheckReport& report, int* status) {
  std::FILE* f = std::tmpfile();
  *status = report.print(f);
  std::string text(static_cast<std::size_t>(std::ftell(f)), '\0');
  std::rewind(f);
  text.resize(std::fread(text.data(), 1, text.size(), f));
  std::fclose(f);
  return text;
}

// The -check cases: the settings text and every problem it must list, in order.
TEST(CheckSettings, ListsEveryProblemAndExitsOneIfAny) {
  // problems holds the exact report lines in the report's own order; an empty list means the
  // settings must pass.
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> problems;
  };
  // Unknown keys are expected in byte order of the key, not file order: "Interval_Seconds" comes
  // before "max_cpu", and "colour" before "device_di". Unread sections are expected in file order.
  // A section far from the name, such as HOSTS, or another program's section raises nothing. In
  // the fallback case, the problems follow the report's order (target, community, then the
  // numbers), not the order the keys appear in the file.
  const Case cases[] = {
      {"the sample as shipped", "[HOSTSENTRY]\ntarget = 127.0.0.1\nport = 162\nmax-cpu = 80\n", {}},
      {"no section: every default", "[ROWFERRY]\nmaxcpu = 1\n", {}},
      {"other programs' sections and keys are theirs",
       "[MIBHOST]\nmax_cpu = 9\n[HOSTSENTRY]\nmax-cpu = 70\n",
       {}},
      {"a key with the other separator or case",
       "[HOSTSENTRY]\nmax_cpu = 70\nInterval_Seconds = 10\nmaxretries = 3\n",
       {R"(unknown key "Interval_Seconds" in section HOSTSENTRY of /etc/default/tessel: did you mean "interval_seconds"?)",
        R"(unknown key "max_cpu" in section HOSTSENTRY of /etc/default/tessel: did you mean "max-cpu"?)",
        R"(unknown key "maxretries" in section HOSTSENTRY of /etc/default/tessel: did you mean "max_retries"?)"}},
      {"a typo and a key far from any",
       "[HOSTSENTRY]\ndevice_di = a\ncolour = blue\n",
       {R"(unknown key "colour" in section HOSTSENTRY of /etc/default/tessel)",
        R"(unknown key "device_di" in section HOSTSENTRY of /etc/default/tessel: did you mean "device_id"?)"}},
      {"the section in another case or with a separator",
       "[hostsentry]\nmax-cpu = 70\n[Host_Sentry]\n[HOSTS]\n",
       {R"(section "hostsentry" of /etc/default/tessel is not read: did you mean "HOSTSENTRY"?)",
        R"(section "Host_Sentry" of /etc/default/tessel is not read: did you mean "HOSTSENTRY"?)"}},
      {"values that fall back to their default",
       "[HOSTSENTRY]\ninterval_seconds = ten\nmax-cpu = abc\ntarget =\ncommunity =\n"
       "interfaces = eth0:1\n",
       {"target is empty: 127.0.0.1 is used", "community is empty: the default is used",
        R"(interval_seconds = "ten" is not a whole number: 30 is used)",
        R"(max-cpu = "abc" is not a number: 80 is used)",
        R"(interfaces = "eth0:1" is not a list of interface names (up to 15 characters, no / or :): eth0, eth1 is used)"}},
      {"values that stop the start or every trap",
       "[HOSTSENTRY]\ninterval_seconds = 0\nport = 70000\nmax_retries = -1\n",
       {"interval_seconds 0 is below 1: hostsentry would stop at start-up",
        "port 70000 is outside 1-65535: no trap could be sent",
        "max_retries -1 allows no send attempt: no trap would be sent"}},
  };
  // SCOPED_TRACE labels any failure with the case name. The status must be 0 with no problems and
  // 1 with any.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto report = checkSettings(parsed(c.text), 4, kEthHost);
    EXPECT_THAT(report.problems(), ElementsAreArray(c.problems));
    int status = -1;
    // Only the status matters here; the printed text is dropped.
    printed(report, &status);
    EXPECT_EQ(status, c.problems.empty() ? 0 : 1);
  }
}

// Targets in the forms other programs take never resolve here: each is a problem that names
// the form to write, and only text that can be looked up passes.
TEST(CheckSettings, TargetsThatCannotBeLookedUpNameTheRightForm) {
  // problem is the one line the report must hold for this target; nullptr means the target passes.
  struct Case {
    const char* target;
    const char* problem;  // nullptr: none
  };
  const Case cases[] = {
      {"127.0.0.1", nullptr},
      {"::1", nullptr},
      {"fe80::1%eth0", nullptr},
      {"2001:db8::162", nullptr},
      {"manager.test", nullptr},
      {"[::1]", R"(target "[::1]" is in brackets: write target = ::1)"},
      {"[::1]:1162",
       R"(target "[::1]:1162" holds a port, which is its own setting: write target = ::1 and port = 1162)"},
      {"127.0.0.1:1162",
       R"(target "127.0.0.1:1162" holds a port, which is its own setting: write target = 127.0.0.1 and port = 1162)"},
      {"manager.test:162",
       R"(target "manager.test:162" holds a port, which is its own setting: write target = manager.test and port = 162)"},
      {"[manager.test]", R"(target "[manager.test]" is in brackets: write target = manager.test)"},
      {"[::1", R"(target "[::1" is not a host name or address)"},
      {"[]", R"(target "[]" is not a host name or address)"},
      {"[::1]162", R"(target "[::1]162" is not a host name or address)"},
      {"udp:127.0.0.1:162", R"(target "udp:127.0.0.1:162" is not a host name or address)"},
      {"manager.test:", R"(target "manager.test:" is not a host name or address)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // targetProblem is checked on its own and through checkSettings, so the helper and the full
    // report must agree. The rest of the settings stay at their defaults, so a good target must
    // leave the report empty.
    EXPECT_EQ(targetProblem(c.target),
              c.problem ? std::optional<std::string>(c.problem) : std::optional<std::string>());
    // The settings text ends without a newline after the target, so the parser must take a last
    // line that has none.
    auto report =
        checkSettings(parsed(std::string("[HOSTSENTRY]\ntarget = ") + c.target), 4, kEthHost);
    if (c.problem)
      EXPECT_THAT(report.problems(), ElementsAreArray({std::string(c.problem)}));
    else
      EXPECT_TRUE(report.problems().empty());
  }
}

// The community value must be masked as *** and must not appear anywhere in the output. port =
// 0x10 must print as 16, so a hexadecimal value is accepted. max-load-cap raises no unknown-key
// problem (status 0), and with 4 processors it gives the load thresholds shown.
TEST(CheckSettings, PrintsEffectiveValuesWithTheCommunityHidden) {
  int status = -1;
  std::string out = printed(
      checkSettings(parsed("[HOSTSENTRY]\ncommunity = s3cret\nport = 0x10\nmax-load-cap = 2\n"), 4,
                    kEthHost),
      &status);
  EXPECT_EQ(status, 0);
  EXPECT_THAT(out, HasSubstr("  community = ***\n"));
  EXPECT_EQ(out.find("s3cret"), std::string::npos);
  EXPECT_THAT(out, HasSubstr("  port = 16\n"));
  EXPECT_THAT(out, HasSubstr("  max-cpu = 80\n"));
  EXPECT_THAT(out,
              HasSubstr("  load thresholds = 1min=2.0, 5min=2.0, 15min=1.2, catastrophic=1.2\n"));
  EXPECT_THAT(out, HasSubstr("  SNMP manager: udp 127.0.0.1 port 16 (SNMPv2c traps)\n"));
  EXPECT_THAT(out, HasSubstr("  settings file: /etc/default/tessel [HOSTSENTRY]\n"));
}

TEST(CheckSettings, AFileThatCannotBeLoadedOrProcessorsThatCannotBeCounted) {
  // A load error becomes the single problem, prefixed with "cannot load the settings: ".
  auto missing = checkSettings(
      std::unexpected(common::Error("open /etc/default/tessel: No such file or directory")), 4,
      kEthHost);
  EXPECT_THAT(missing.problems(),
              ElementsAreArray({"cannot load the settings: open /etc/default/tessel: No such "
                                "file or directory"}));
  // An uncounted processor total is the only problem even though every other setting is a default.
  auto uncounted = checkSettings(parsed(""), std::nullopt, kEthHost);
  EXPECT_THAT(uncounted.problems(),
              ElementsAreArray({"the logical processors cannot be counted: every load "
                                "threshold is 0"}));
}

// A host whose interfaces are named otherwise than the setting says would never have its
// traffic checked: each such name is a problem that shows what the host has.
TEST(CheckSettings, NamesEachWatchedInterfaceTheHostHasNot) {
  // Builds a host's interface list from names alone; counters and index stay 0.
  auto host = [](std::vector<std::string> names) {
    std::vector<NetCounters> out;
    for (auto& n : names) out.push_back({.name = n});
    return out;
  };
  using Problems = std::vector<std::string>;
  struct Case {
    const char* name;
    const char* settings;
    std::expected<std::vector<NetCounters>, common::Error> present;
    Problems problems;
  };
  // The "among many" case has ten names. The message shows the first eight and then "and 2 more".
  // When the counters cannot be read, that read error is the only problem reported.
  const Case cases[] = {
      {"the default on a host with eth0 and eth1", "", kEthHost, {}},
      {"the default on a host with ens3",
       "",
       host({"lo", "ens3"}),
       {R"(interface "eth0" named by interfaces does not exist on this host (it has lo, ens3): its traffic is not checked)",
        R"(interface "eth1" named by interfaces does not exist on this host (it has lo, ens3): its traffic is not checked)"}},
      {"the host's own names", "[HOSTSENTRY]\ninterfaces = ens3\n", host({"lo", "ens3"}), {}},
      {"one of two missing, among many",
       "[HOSTSENTRY]\ninterfaces = ens3, eth9\n",
       host({"lo", "ens3", "docker0", "veth1", "veth2", "veth3", "veth4", "veth5", "veth6",
             "veth7"}),
       {R"(interface "eth9" named by interfaces does not exist on this host (it has lo, ens3, docker0, veth1, veth2, veth3, veth4, veth5 and 2 more): its traffic is not checked)"}},
      {"the counters cannot be read",
       "",
       std::unexpected(common::Error("open /proc/net/dev: No such file or directory")),
       {"the network counters cannot be read: open /proc/net/dev: No such file or directory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto report = checkSettings(parsed(c.settings), 4, c.present);
    EXPECT_THAT(report.problems(), ElementsAreArray(c.problems));
  }
  // The printed list is normalised: "ens3,eth9" prints as "ens3, eth9". The status is 1 because
  // eth9 is missing.
  int status = -1;
  std::string out = printed(
      checkSettings(parsed("[HOSTSENTRY]\ninterfaces = ens3,eth9\n"), 4, host({"lo", "ens3"})),
      &status);
  EXPECT_EQ(status, 1);
  EXPECT_THAT(out, HasSubstr("  interfaces = ens3, eth9\n"));
}

// The key before any header belongs to no section. Sections keep the order in which their names
// first appear, and the second [B] joins the first. The later x = 4 replaces x = 1. section() of
// an unknown name returns an empty section.
TEST(ParseIniFile, SectionsInFileOrderWithRepeatedHeadersJoined) {
  IniFile f = parsed("orphan = 1\n[B]\nx = 1\n[A]\ny = 2\n[B]\nz = 3\nx = 4\n");
  ASSERT_EQ(f.sections.size(), 2u);
  EXPECT_EQ(f.sections[0].first, "B");
  EXPECT_EQ(f.sections[1].first, "A");
  EXPECT_EQ(f.section("B"), (IniSection{{"x", "4"}, {"z", "3"}}));
  EXPECT_TRUE(f.section("missing").empty());
}

}  // namespace
}  // namespace hostsentry
