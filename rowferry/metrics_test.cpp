#include "rowferry/metrics.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/harness/promtool_check.h"

namespace rowferry {
namespace {

DbConfig entry(const std::string& name, const std::string& host, const std::string& destDbname,
               const std::vector<std::string>& tables = {}) {
  DbConfig d;
  d.name = name;
  d.host = host;
  d.destDbname = destDbname;
  for (const auto& t : tables) d.tables.emplace_back().name = t;
  return d;
}

BatchTally tally(std::int64_t copied, std::int64_t withoutFile, std::int64_t refused,
                 std::int64_t copyFailed, std::int64_t pendingSeen = -1) {
  BatchTally t;
  t.selected = pendingSeen >= 0;
  t.pendingSeen = std::max<std::int64_t>(pendingSeen, 0);
  t.marked[0] = copied;
  t.marked[1] = withoutFile;
  t.marked[2] = refused;
  t.marked[3] = copyFailed;
  return t;
}

// Two configurations (the second unnamed in the file, so labelled config1 by the load, and
// with a fixed-database destination), two destinations, one password that must never show.
Config twoByTwo() {
  Config c;
  c.configurations = {entry("scada", "10.0.0.1", "copy", {"public.readings", "alarms"}),
                      entry("config1", "10.0.0.2", "other", {"readings"})};
  c.configurations[0].password = "s3cret";
  c.destinations = {entry("", "db-a", ""), entry("", "db-b", "")};
  c.destinations[0].password = "s3cret";
  c.destinations[1].dbname = "archive";
  return c;
}

TEST(Metrics, ExpositionCountsEveryStatusAndPassesPromtool) {
  Metrics m(twoByTwo());
  m.sourceUp(0, true);
  m.sourceUp(1, false);
  m.destinationUp(0, 0, true);
  m.destinationUp(0, 1, false);
  m.sftpUp(0, true);
  BatchTally t = tally(4, 1, 1, 1, 7);
  t.filesCopied = 2;
  t.bytesCopied = 300;
  m.addBatch(0, 0, 0, t);
  m.addBatch(0, 0, 0, tally(2, 0, 0, 0, 2));
  m.addBatch(0, 1, 1, tally(0, 0, 0, 5));  // no select ran: no pending figure
  m.cycleDone(1.5);
  const std::string text = m.exposition();

  for (const char* line : {
           "rowferry_rows_marked_total{configuration=\"scada\",destination=\"0\",table=\"public."
           "readings\",status=\"1\"} 6\n",
           "rowferry_rows_marked_total{configuration=\"scada\",destination=\"0\",table=\"public."
           "readings\",status=\"2\"} 1\n",
           "rowferry_rows_marked_total{configuration=\"scada\",destination=\"0\",table=\"public."
           "readings\",status=\"-1\"} 1\n",
           "rowferry_rows_marked_total{configuration=\"scada\",destination=\"1\",table=\"alarms\","
           "status=\"-99\"} 5\n",
           "rowferry_rows_marked_total{configuration=\"config1\",destination=\"1\",table="
           "\"readings\",status=\"1\"} 0\n",
           "rowferry_files_copied_total{configuration=\"scada\",destination=\"0\",table=\"public."
           "readings\"} 2\n",
           "rowferry_file_copied_bytes_total{configuration=\"scada\",destination=\"0\",table="
           "\"public.readings\"} 300\n",
           "rowferry_pending_rows{configuration=\"scada\",destination=\"0\",table=\"public."
           "readings\"} 2\n",
           "rowferry_source_up{configuration=\"scada\",host=\"10.0.0.1\"} 1\n",
           "rowferry_source_up{configuration=\"config1\",host=\"10.0.0.2\"} 0\n",
           "rowferry_destination_up{configuration=\"scada\",destination=\"0\",host=\"db-a\","
           "database=\"copy\"} 1\n",
           "rowferry_destination_up{configuration=\"config1\",destination=\"1\",host=\"db-b\","
           "database=\"archive\"} 0\n",
           "rowferry_sftp_up{destination=\"0\",host=\"db-a\"} 1\n",
           "rowferry_sftp_up{destination=\"1\",host=\"db-b\"} 0\n",
           "rowferry_cycles_total 1\n",
           "rowferry_last_cycle_duration_seconds 1.5\n",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  // Only tables whose select ran have a pending figure.
  EXPECT_EQ(text.find("rowferry_pending_rows{configuration=\"scada\",destination=\"1\""),
            std::string::npos);
  // Every status value of every table and destination is there from the start: (2 + 1)
  // tables x 2 destinations x 4 values.
  std::size_t samples = 0;
  for (std::size_t p = 0; (p = text.find("\nrowferry_rows_marked_total{", p)) != std::string::npos;
       ++p)
    ++samples;
  EXPECT_EQ(samples, 24u);
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_EQ(harness::promtoolProblems(text, testing::TempDir()), "");

  EXPECT_EQ(m.statusLine(),
            "cycle 1: 1 of 2 sources, 1 of 4 destinations, 1 of 2 SFTP hosts connected; 7 rows "
            "copied, 7 failed");
  // While the next cycle works, its line says what it is doing.
  EXPECT_EQ(m.statusLine("connecting to CONFIGURATION[a]"),
            "cycle 2 running: connecting to CONFIGURATION[a]; 1 of 2 sources, 1 of 4 "
            "destinations, 1 of 2 SFTP hosts connected; 7 rows copied, 7 failed");
}

// Names may repeat in the settings; the format allows one sample per label set, so the
// counters of repeated names add up and a shared connection gauge is up only when all are.
TEST(Metrics, RepeatedNamesShareOneSeries) {
  Config c;
  c.configurations = {entry("dup", "h", "d", {"t", "t"}), entry("dup", "h", "d", {"t", "t"})};
  c.destinations = {entry("", "x", "")};
  Metrics m(c);
  m.addBatch(0, 0, 0, tally(3, 0, 0, 0));
  m.addBatch(1, 0, 1, tally(4, 0, 0, 0));
  m.sourceUp(0, true);
  m.sourceUp(1, false);
  m.addBatch(0, 0, 1, tally(0, 0, 12'000, 345));
  m.cycleDone(0.25);
  const std::string text = m.exposition();
  EXPECT_NE(text.find("rowferry_rows_marked_total{configuration=\"dup\",destination=\"0\","
                      "table=\"t\",status=\"1\"} 7\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("rowferry_source_up{configuration=\"dup\",host=\"h\"} 0\n"),
            std::string::npos);
  EXPECT_EQ(harness::promtoolProblems(text, testing::TempDir()), "");
  EXPECT_EQ(m.statusLine(),
            "cycle 1: 1 of 2 sources, 0 of 2 destinations, 0 of 1 SFTP hosts connected; 7 rows "
            "copied, 12,345 failed");
}

}  // namespace
}  // namespace rowferry
