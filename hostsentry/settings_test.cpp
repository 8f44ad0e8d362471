/*
 * Tests the reading of hostsentry's settings, from the text of one value up to the derived load
 * thresholds. The cases cover integer and real value texts, the line rules of the INI reader and
 * its errors, the per-key fallbacks of readSettings, interface lists, and the load threshold line.
 * The reader tests go through a fixture that gives each test its own temporary directory and
 * rewrites a single file named tessel in it for every case, so the cases of one test run strictly
 * one after another. Most tests are tables of cases looped under SCOPED_TRACE, so a failure names
 * its case.
 */
#include "hostsentry/settings.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace hostsentry {
namespace {

namespace fs = std::filesystem;

}  // namespace

// gtest finds this printer by argument-dependent lookup, so a failing EXPECT_EQ on two Settings
// shows their fields instead of raw bytes; unknownKeys is not part of the printed text.
void PrintTo(const Settings& s, std::ostream* os) {
  *os << fmt::format(
      "{{{} {} {} interval={} retries={} cpu={} ram={} swap={} disk={} net={} interfaces=[{}] "
      "load={}/{}/{} cap={} {}}}",
      s.target, s.port, s.community, s.interval, s.maxRetries, s.cpuThreshold, s.ramThreshold,
      s.swapThreshold, s.diskThreshold, s.netThreshold, fmt::join(s.interfaces, " "),
      s.load1PercentThreshold, s.load5PercentThreshold, s.load15PercentThreshold, s.maxLoadCap,
      s.deviceId);
}

namespace {

// Integer and real texts side by side: the same text can be one and not the other.
TEST(ParseIniValues, IntegersWithBasePrefixesAndReals) {
  // std::nullopt in either field means that parser must refuse the text.
  struct Case {
    const char* text;
    std::optional<std::int64_t> integer;
    std::optional<double> real;
  };
  // Worked differences: "017" is 15 as an integer (leading zero read as octal) but 17 as a real;
  // "0o17" and "0b101" are integers only; "08" is no integer but the real 8; "9223372036854775808"
  // is one past INT64_MAX, so it is only a real; "1e999" leaves the double range and "nan" is
  // refused, so neither is a real; a leading blank or trailing letters fail both.
  const Case cases[] = {
      {"42", 42, 42},
      {"-7", -7, -7},
      {"+5", 5, 5},
      {"0", 0, 0},
      {"0x10", 16, 16},
      {"0X1f", 31, 31},
      {"-0x10", -16, -16},
      {"0o17", 15, std::nullopt},
      {"017", 15, 17},
      {"0b101", 5, std::nullopt},
      {"9223372036854775807", INT64_MAX, 9223372036854775807.0},
      {"-9223372036854775808", INT64_MIN, -9223372036854775808.0},
      {"9223372036854775808", std::nullopt, 9223372036854775808.0},
      {"0x10000000000000000", std::nullopt, 18446744073709551616.0},
      {"08", std::nullopt, 8},
      {"0x", std::nullopt, std::nullopt},
      {"0b2", std::nullopt, std::nullopt},
      {"1.5", std::nullopt, 1.5},
      {"1e2", std::nullopt, 100},
      {"1e999", std::nullopt, std::nullopt},
      {"ten", std::nullopt, std::nullopt},
      {"nan", std::nullopt, std::nullopt},
      {"-NaN", std::nullopt, std::nullopt},
      {"abc", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"12abc", std::nullopt, std::nullopt},
      {" 5", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Labels each failure with the text under test, since both expectations share one loop.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseIniInteger(c.text), c.integer);
    EXPECT_EQ(parseIniFloat(c.text), c.real);
  }
}

// Each test gets a fresh directory from mkdtemp, created in SetUp and removed with everything in
// it in TearDown, so no file outlives its test.
class IniFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, which is why the template is a writable array and not
    // a string literal.
    char tmpl[] = "/tmp/hostsentry-settings-XXXXXX";
    // ASSERT in SetUp stops the test before dir_ is used with an unset path.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Always writes the same path, replacing what the previous case wrote; the ofstream is a
  // temporary, so it is flushed and closed at the end of its statement, before the path is
  // returned and read.
  fs::path write(const std::string& text) {
    fs::path p = dir_ / "tessel";
    std::ofstream(p) << text;
    return p;
  }

  fs::path dir_;
};

// The reading rules of the settings file: what a line means, and which lines are invalid.
TEST_F(IniFile, ReadingRules) {
  struct Case {
    const char* what;
    std::string text;
    IniSection want;
    // Counts lines from 1, so 0 is free to mean that the file is valid.
    int errorLine = 0;  // 0: valid
  };
  // In the first case "[hostsentry]" and "[ HOSTSENTRY ]" do not match the name exactly, so their
  // keys are dropped, while "Port" keeps its case. A ';' starts a comment only after a blank: "d =
  // ;e" gives an empty value, "f =;g" gives ";g", and "port ;x = 1" is invalid because the comment
  // hides the '='.
  const Case cases[] = {
      {"only the named section, names matched exactly",
       "[OTHER]\nport = 1\n[HOSTSENTRY]\ntarget = 192.0.2.7\nPort = 2\n[hostsentry]\n"
       "device_id = x\n[ HOSTSENTRY ]\nmax-cpu = 3\n",
       {{"target", "192.0.2.7"}, {"Port", "2"}}},
      {"no such section is an empty one", "[OTHER]\nx = 1\n", {}},
      {"keys before any section belong to none", "port = 1\n[HOSTSENTRY]\n", {}},
      {"comments, blank lines and blanks around names and values",
       "; comment\n# another\n\n   \n[HOSTSENTRY]\n; port = 1\n# port = 2\n"
       "\tport\t=\t3\t\n",
       {{"port", "3"}}},
      {"inline comments start with ; after a blank",
       "[HOSTSENTRY]\na = 1 ; note\nb = x;y\nc = 1 # not a comment\nd = ;e\nf =;g\n",
       {{"a", "1"}, {"b", "x;y"}, {"c", "1 # not a comment"}, {"d", ""}, {"f", ";g"}}},
      {"the first = or : splits name from value",
       "[HOSTSENTRY]\na: 1\nurl = http://h:1/\nb:c = d\ne = f=g\n",
       {{"a", "1"}, {"url", "http://h:1/"}, {"b", "c = d"}, {"e", "f=g"}}},
      {"empty values and quotes kept as written",
       "[HOSTSENTRY]\ncommunity =\ndevice_id = \"edge 7\"\n",
       {{"community", ""}, {"device_id", "\"edge 7\""}}},
      {"the last repeated key wins, across repeated sections",
       "[HOSTSENTRY]\nport = 1\nmax-cpu = 2\n[OTHER]\nport = 9\n[HOSTSENTRY]\nport = 3\n",
       {{"port", "3"}, {"max-cpu", "2"}}},
      {"a name may be empty", "[HOSTSENTRY]\n= 1\n", {{"", "1"}}},
      {"text after the closing bracket", "[HOSTSENTRY] trailing\nport = 1\n", {{"port", "1"}}},
      {"byte order mark and CRLF",
       "\xEF\xBB\xBF[HOSTSENTRY]\r\nport = 1\r\nmax-cpu = 2\r\n",
       {{"port", "1"}, {"max-cpu", "2"}}},
      {"no line feed at the end", "[HOSTSENTRY]\nport = 1", {{"port", "1"}}},
      {"unclosed section", "port = 1\n[HOSTSENTRY\nport = 2\n", {}, 2},
      {"line without = or :", "[HOSTSENTRY]\nport = 1\nthis line has no equals sign\n", {}, 3},
      {"a comment before the =", "[HOSTSENTRY]\nport ;x = 1\n", {}, 2},
      {"the first invalid line is named", "[HOSTSENTRY]\nbad\nworse\n", {}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = loadIniSection(write(c.text), "HOSTSENTRY");
    if (c.errorLine == 0) {
      // The streamed message is only evaluated on failure, when s holds an error.
      ASSERT_TRUE(s) << s.error().message;
      EXPECT_EQ(*s, c.want);
    } else {
      ASSERT_FALSE(s);
      // The error names the file and the first bad line, as "<path>: invalid INI syntax on line
      // N".
      EXPECT_EQ(s.error().message, fmt::format("{}: invalid INI syntax on line {}",
                                               (dir_ / "tessel").string(), c.errorLine));
    }
  }
}

// /etc/default/tessel is shared with other programs and written by hand: a long line in
// any section, or an indented section, must read as it looks.
TEST_F(IniFile, LinesOfAnyLengthAndIndentation) {
  // Folds an error into a one-entry section keyed "error", so that success and failure can be
  // checked by the same EXPECT_EQ.
  auto read = [&](const std::string& text) {
    auto s = loadIniSection(write(text), "HOSTSENTRY");
    return s ? *s : IniSection{{"error", s.error().message}};
  };
  // A 5000-byte value in a foreign section must neither break the read nor shift the line count of
  // later lines.
  const std::string longList(5000, 'x');
  const std::string longId(300, 'd');
  EXPECT_EQ(read("[OTHER]\nlist = " + longList +
                 "\n[HOSTSENTRY]\nport = 1162\ndevice_id = " + longId + "\n"),
            (IniSection{{"port", "1162"}, {"device_id", longId}}));
  EXPECT_EQ(read("[HOSTSENTRY]\n  target = 192.0.2.7\n  port = 1162\n\tmax-cpu = 90\n"
                 "    ; an indented comment\n  [NEXT]\n  port = 9\n"),
            (IniSection{{"target", "192.0.2.7"}, {"port", "1162"}, {"max-cpu", "90"}}));
  // Line numbers count whole lines; an indented line is no continuation of the one before.
  EXPECT_EQ(read("[OTHER]\nlist = " + longList + "\n[HOSTSENTRY]\nport = 1\n  more words\n"),
            (IniSection{{"error", (dir_ / "tessel").string() + ": invalid INI syntax on line 5"}}));
}

TEST_F(IniFile, MissingOrUnreadableFileIsAnError) {
  // Errors take the form "<step> <path>: <system message>"; a missing file fails at open.
  auto missing = loadIniSection(dir_ / "nothing", "HOSTSENTRY");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "open " + (dir_ / "nothing").string() + ": No such file or directory");

  // A directory can be opened but not read, so it fails at the read step instead.
  auto directory = loadIniSection(dir_, "HOSTSENTRY");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message, "read " + dir_.string() + ": Is a directory");
}

TEST(ReadSettings, DefaultsForMissingEmptyAndUnparsableKeys) {
  const Settings defaults{.target = "127.0.0.1",
                          .port = 162,
                          .community = "meadow",
                          .interval = 30,
                          .maxRetries = 5,
                          .cpuThreshold = 80,
                          .ramThreshold = 80,
                          .swapThreshold = 80,
                          .diskThreshold = 80,
                          .netThreshold = 100,
                          .interfaces = {"eth0", "eth1"},
                          .load1PercentThreshold = 75,
                          .load5PercentThreshold = 50,
                          .load15PercentThreshold = 30,
                          .maxLoadCap = 8,
                          .deviceId = "tessel",
                          .unknownKeys = {}};
  // An empty section yields every default.
  EXPECT_EQ(readSettings(IniSection{}), defaults);

  // Empty and unparsable texts fall back too; zero and negative values are taken.
  Settings want = defaults;
  // The expected values trace the section below: "0x10" gives port 16 through the base prefix; the
  // empty target, "ten", "abc" and the empty max-disk fall back to their defaults; "0" for retries
  // and RAM and "-5" for swap are kept as written; "2.5" is a real threshold; "ens3,enp1s0"
  // replaces the default list.
  want.port = 16;
  want.community = "pasture";
  want.maxRetries = 0;
  want.ramThreshold = 0;
  want.swapThreshold = -5;
  want.netThreshold = 2.5;
  want.interfaces = {"ens3", "enp1s0"};
  want.maxLoadCap = 2;
  want.deviceId = "edge-7";
  EXPECT_EQ(readSettings(IniSection{{"target", ""},
                                    {"port", "0x10"},
                                    {"community", "pasture"},
                                    {"interval_seconds", "ten"},
                                    {"max_retries", "0"},
                                    {"max-cpu", "abc"},
                                    {"max-ram", "0"},
                                    {"max-swap", "-5"},
                                    {"max-disk", ""},
                                    {"max-network-mbps", "2.5"},
                                    {"interfaces", "ens3,enp1s0"},
                                    {"max-load-cap", "2"},
                                    {"device_id", "edge-7"}}),
            want);
}

// Commas, blanks or both between names; anything that cannot be a Linux interface name
// makes the whole value unusable, so that its default is used and -check names it.
TEST(ReadSettings, InterfaceLists) {
  using Names = std::vector<std::string>;
  struct Case {
    const char* text;
    // std::nullopt means the whole value is unusable, and readSettings then keeps the default list
    // eth0, eth1.
    std::optional<Names> parsed;
  };
  // Empty entries between separators are skipped, duplicates keep their first place, 15 bytes is
  // the longest name accepted, and a ':', '/', control byte, ".." or a list left empty refuses the
  // whole value.
  const Case cases[] = {
      {"eth0, eth1", Names{"eth0", "eth1"}},
      {"ens3", Names{"ens3"}},
      {"ens3,enp1s0", Names{"ens3", "enp1s0"}},
      {"ens3 enp1s0\twlan0", Names{"ens3", "enp1s0", "wlan0"}},
      {"  ,ens3,, ens4 ,", Names{"ens3", "ens4"}},
      {"eth1, eth0, eth1", Names{"eth1", "eth0"}},    // each once, the first place kept
      {"br-0123456789ab", Names{"br-0123456789ab"}},  // 15 bytes, the kernel's limit
      {"enx0123456789abc", std::nullopt},             // 16
      {"eth0:1", std::nullopt},                       // an alias, not an interface
      {"eth0, a/b", std::nullopt},
      {"..", std::nullopt},
      {"eth\x01", std::nullopt},
      {",", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseInterfaceList(c.text), c.parsed);
    // Checks the same text through readSettings, where a refused list must turn into the default.
    EXPECT_EQ(readSettings(IniSection{{"interfaces", c.text}}).interfaces,
              c.parsed.value_or(Names{"eth0", "eth1"}));
  }
}

TEST(DeriveLoadThresholds, PercentOfProcessorsCappedAndReported) {
  struct Case {
    int numCpu;
    const char* cap;
    const char* line;
  };
  // Worked numbers with the defaults 75/50/30 percent and cap 8: for 4 processors, 75% of 4 is
  // 3.0, 50% is 2.0 and 30% is 1.2; for 16, 12.0 and 8.0 are capped to 8.0 and 30% gives 4.8; with
  // cap 2 and 4 processors, 3.0 becomes 2.0; with 0 processors every threshold is 0.0.
  const Case cases[] = {
      {4, nullptr,
       "System has 4 CPU cores. Load thresholds: 1min=3.0, 5min=2.0, 15min=1.2, catastrophic=1.2"},
      {16, nullptr,
       "System has 16 CPU cores. Load thresholds: 1min=8.0, 5min=8.0, 15min=4.8, catastrophic=4.8"},
      {4, "2",
       "System has 4 CPU cores. Load thresholds: 1min=2.0, 5min=2.0, 15min=1.2, catastrophic=1.2"},
      {0, nullptr,
       "System has 0 CPU cores. Load thresholds: 1min=0.0, 5min=0.0, 15min=0.0, catastrophic=0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    IniSection ini;
    // The key is set only when the case names a cap, so the default cap of 8 applies otherwise.
    if (c.cap) ini["max-load-cap"] = c.cap;
    LoadThresholds t = deriveLoadThresholds(readSettings(ini), c.numCpu);
    // The catastrophic threshold is expected to equal the 15-minute one in every case.
    EXPECT_EQ(t.catastrophic, t.load15);
    EXPECT_EQ(loadThresholdLine(c.numCpu, t), c.line);
  }
}

}  // namespace
}  // namespace hostsentry
