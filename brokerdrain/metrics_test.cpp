/*
 * Builds a private Metrics with two broker entries, sets their counters by hand and checks that
 * the exposition holds the expected header and sample lines. Prometheus' promtool must then report
 * no problems with the whole text. The second entry holds a quote, a backslash and a newline, so
 * the check also covers label escaping.
 */
#include "brokerdrain/metrics.h"

#include <gtest/gtest.h>

#include "tests/harness/promtool_check.h"

namespace brokerdrain {
namespace {

TEST(Metrics, ExpositionHasEveryFamilyPerBrokerWithEscapedLabels) {
  Metrics m;
  BrokerCounters& a = m.broker("tcp://10.0.0.1:61613");
  BrokerCounters& odd = m.broker("tcp://a\"b\\c\n:1");
  // Asking again for the same entry must give the very same counters.
  EXPECT_EQ(&m.broker("tcp://10.0.0.1:61613"), &a);  // one set per entry
  // With connectionsUp at 2, broker_up must still read 1, because the gauge only tests for a count
  // above 0.
  a.connectionsUp += 2;                              // the entry listed twice, both connected
  a.messagesReceived += 5;
  a.filesWritten += 4;
  a.writeErrors += 1;
  a.decodeWarnings += 3;
  // The count rises and falls back to 0, so the odd entry must still get a sample, now with
  // broker_up 0.
  ++odd.connectionsUp;
  --odd.connectionsUp;
  m.outputUp = false;  // a message file being retried
  const std::string text = m.exposition();
  for (const char* line : {
           "# TYPE brokerdrain_output_up gauge\n",
           "brokerdrain_output_up 0\n",
           "# TYPE brokerdrain_broker_up gauge\n",
           "brokerdrain_broker_up{broker=\"tcp://10.0.0.1:61613\"} 1\n",
           "brokerdrain_broker_up{broker=\"tcp://a\\\"b\\\\c\\n:1\"} 0\n",
           "# TYPE brokerdrain_messages_received_total counter\n",
           "brokerdrain_messages_received_total{broker=\"tcp://10.0.0.1:61613\"} 5\n",
           "brokerdrain_files_written_total{broker=\"tcp://10.0.0.1:61613\"} 4\n",
           "brokerdrain_write_errors_total{broker=\"tcp://10.0.0.1:61613\"} 1\n",
           "brokerdrain_decode_warnings_total{broker=\"tcp://10.0.0.1:61613\"} 3\n",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line << text;

  // Prometheus' own linter agrees with the names, types and help texts.
  EXPECT_EQ(harness::promtoolProblems(text, testing::TempDir()), "");
}

}  // namespace
}  // namespace brokerdrain
