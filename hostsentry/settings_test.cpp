#include "hostsentry/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace hostsentry {
namespace {

namespace fs = std::filesystem;

TEST(ParseIniInteger, AcceptsSignsAndBasePrefixes) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"42", 42},
      {"-7", -7},
      {"+5", 5},
      {"0", 0},
      {"0x10", 16},
      {"0X1f", 31},
      {"-0x10", -16},
      {"0o17", 15},
      {"017", 15},
      {"0b101", 5},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"0x10000000000000000", std::nullopt},
      {"ten", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"08", std::nullopt},
      {"0x", std::nullopt},
      {"0b2", std::nullopt},
      {"1.5", std::nullopt},
      {"12abc", std::nullopt},
      {" 5", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseIniInteger(c.text), c.want);
  }
}

TEST(ParseIniFloat, AcceptsRealsOnly) {
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"80", 80},
      {"0", 0},
      {"-1.5", -1.5},
      {"1e2", 100},
      {"+2.25", 2.25},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"12abc", std::nullopt},
      {"1e999", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseIniFloat(c.text), c.want);
  }
}

class IniFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/hostsentry-settings-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& text) {
    fs::path p = dir_ / "tessel";
    std::ofstream(p) << text;
    return p;
  }

  fs::path dir_;
};

TEST_F(IniFile, ReadsOnlyTheNamedSectionWithExactNames) {
  auto s = loadIniSection(write("; comment\n"
                                "# another\n"
                                "[OTHER]\n"
                                "port = 1\n"
                                "[HOSTSENTRY]\n"
                                "target = 192.0.2.7\n"
                                "Port = 2\n"
                                "max-cpu = 91.5\n"
                                "community=\n"
                                "[hostsentry]\n"
                                "device_id = wrong-section\n"),
                          "HOSTSENTRY");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(
      *s,
      (IniSection{{"target", "192.0.2.7"}, {"Port", "2"}, {"max-cpu", "91.5"}, {"community", ""}}));
}

TEST_F(IniFile, MissingSectionIsEmpty) {
  auto s = loadIniSection(write("[OTHER]\nx = 1\n"), "HOSTSENTRY");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_TRUE(s->empty());
}

TEST_F(IniFile, MissingUnreadableOrInvalidFileIsAnError) {
  auto missing = loadIniSection(dir_ / "nothing", "HOSTSENTRY");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "open " + (dir_ / "nothing").string() + ": No such file or directory");

  auto directory = loadIniSection(dir_, "HOSTSENTRY");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message, "read " + dir_.string() + ": Is a directory");

  auto invalid =
      loadIniSection(write("[HOSTSENTRY]\nport = 1\nthis line has no equals sign\n"), "HOSTSENTRY");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message, (dir_ / "tessel").string() + ": invalid INI syntax on line 3");
}

TEST(ReadSettings, DefaultsForMissingEmptyAndUnparsableKeys) {
  Settings s = readSettings({});
  EXPECT_EQ(s.target, "127.0.0.1");
  EXPECT_EQ(s.port, 162);
  EXPECT_EQ(s.community, "meadow");
  EXPECT_EQ(s.interval, 30);
  EXPECT_EQ(s.maxRetries, 5);
  EXPECT_EQ(s.cpuThreshold, 80);
  EXPECT_EQ(s.netThreshold, 100);
  EXPECT_EQ(s.load1PercentThreshold, 75);
  EXPECT_EQ(s.load5PercentThreshold, 50);
  EXPECT_EQ(s.load15PercentThreshold, 30);
  EXPECT_EQ(s.maxLoadCap, 8);
  EXPECT_EQ(s.deviceId, "tessel");

  Settings t = readSettings({{"target", ""},
                             {"port", "0x10"},
                             {"community", "pasture"},
                             {"interval_seconds", "ten"},
                             {"max_retries", "0"},
                             {"max-cpu", "abc"},
                             {"max-ram", "0"},
                             {"max-swap", "-5"},
                             {"max-disk", ""},
                             {"max-network-mbps", "2.5"},
                             {"max-load-cap", "2"},
                             {"device_id", "edge-7"}});
  EXPECT_EQ(t.target, "127.0.0.1");
  EXPECT_EQ(t.port, 16);
  EXPECT_EQ(t.community, "pasture");
  EXPECT_EQ(t.interval, 30);
  EXPECT_EQ(t.maxRetries, 0);
  EXPECT_EQ(t.cpuThreshold, 80);
  EXPECT_EQ(t.ramThreshold, 0);
  EXPECT_EQ(t.swapThreshold, -5);
  EXPECT_EQ(t.diskThreshold, 80);
  EXPECT_EQ(t.netThreshold, 2.5);
  EXPECT_EQ(t.maxLoadCap, 2);
  EXPECT_EQ(t.deviceId, "edge-7");
}

TEST(DeriveLoadThresholds, PercentOfProcessorsCappedAndReported) {
  struct Case {
    int numCPU;
    const char* cap;
    const char* line;
  };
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
    if (c.cap) ini["max-load-cap"] = c.cap;
    LoadThresholds t = deriveLoadThresholds(readSettings(ini), c.numCPU);
    EXPECT_EQ(t.catastrophic, t.load15);
    EXPECT_EQ(loadThresholdLine(c.numCPU, t), c.line);
  }
}

}  // namespace
}  // namespace hostsentry
