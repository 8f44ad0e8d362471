#include "brokerdrain/metrics.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "brokerdrain/metrics_server.h"

namespace brokerdrain {
namespace {

TEST(Metrics, ExpositionHasEveryFamilyPerBrokerWithEscapedLabels) {
  Metrics m;
  BrokerCounters& a = m.broker("tcp://10.0.0.1:61613");
  BrokerCounters& odd = m.broker("tcp://a\"b\\c\n:1");
  EXPECT_EQ(&m.broker("tcp://10.0.0.1:61613"), &a);  // one set per entry
  a.connectionsUp += 2;                              // the entry listed twice, both connected
  a.messagesReceived += 5;
  a.filesWritten += 4;
  a.writeErrors += 1;
  a.decodeWarnings += 3;
  ++odd.connectionsUp;
  --odd.connectionsUp;
  const std::string text = m.exposition();
  for (const char* line : {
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
  const auto path = std::filesystem::path(testing::TempDir()) / "bd-metrics.txt";
  std::ofstream(path) << text;
  std::FILE* lint = ::popen(("promtool check metrics < " + path.string() + " 2>&1").c_str(), "r");
  ASSERT_NE(lint, nullptr);
  std::string said;
  char buf[512];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, lint)) > 0;) said.append(buf, n);
  EXPECT_EQ(::pclose(lint), 0) << said;
  EXPECT_EQ(said, "");
  std::filesystem::remove(path);
}

TEST(ParseListenAddress, TakesIpAndPortOnly) {
  EXPECT_EQ(parseListenAddress("127.0.0.1:9464").value().port(), 9464);
  EXPECT_TRUE(parseListenAddress("[::1]:9464").value().address().is_v6());
  EXPECT_TRUE(parseListenAddress("0.0.0.0:1").has_value());
  for (const char* bad : {"9464", "localhost:9464", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:70000",
                          "127.0.0.1:94x4", ":9464"})
    EXPECT_FALSE(parseListenAddress(bad).has_value()) << bad;
}

}  // namespace
}  // namespace brokerdrain
