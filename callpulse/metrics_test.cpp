/*
 * Checks both renderings against hand-set counters. The exposition must hold each expected sample
 * line, carry no event name taken from the wire, and pass promtool. The status line must pick
 * singular or plural forms, group digits, and report each of the socket's three states.
 */
#include "callpulse/metrics.h"

#include <gtest/gtest.h>

#include "tests/harness/promtool_check.h"

namespace callpulse {
namespace {

TEST(Metrics, ExpositionHasEveryFamilyAndPassesPromtool) {
  RelayCounters c;
  c.eventSocketUp = true;
  // Six reads: two count as CHANNEL_BRIDGE and one each as the other two subscribed names. The
  // lowercase name and the one holding a quote and a newline both land in "other", hence its count
  // of 2.
  for (auto name : {"CHANNEL_BRIDGE", "CHANNEL_BRIDGE", "CHANNEL_UNBRIDGE",
                    "CHANNEL_HANGUP_COMPLETE", "channel_bridge", "HEARTBEAT\"\n"})
    c.eventRead(name);
  c.eventsRelayed += 3;
  c.messagesSent += 7;
  c.dropped(Drop::WriteDeadline);
  c.dropped(Drop::MissedPings);
  c.dropped(Drop::MissedPings);
  c.refused(Refusal::Unauthorized);
  c.closedBeforeRequest(EarlyClose::HandshakeLimit);
  c.awaitingRequest = 5;
  // Only the two hub totals are set; the expected lines below carry the 4 and the 2 straight
  // through.
  const std::string text = metricsExposition(c, {.clients = 4, .extensions = 2});
  for (const char* line : {
           "# TYPE callpulse_event_socket_up gauge\ncallpulse_event_socket_up 1\n",
           "callpulse_events_read_total{event=\"CHANNEL_BRIDGE\"} 2\n",
           "callpulse_events_read_total{event=\"CHANNEL_UNBRIDGE\"} 1\n",
           "callpulse_events_read_total{event=\"CHANNEL_HANGUP_COMPLETE\"} 1\n",
           // Names from the wire never become label values.
           "callpulse_events_read_total{event=\"other\"} 2\n",
           "callpulse_events_relayed_total 3\n",
           "callpulse_messages_sent_total 7\n",
           "callpulse_clients_connected 4\n",
           "callpulse_extensions_followed 2\n",
           "callpulse_clients_dropped_total{reason=\"write_deadline\"} 1\n",
           "callpulse_clients_dropped_total{reason=\"missed_pings\"} 2\n",
           "callpulse_admissions_refused_total{reason=\"missing_ext\"} 0\n",
           "callpulse_admissions_refused_total{reason=\"unauthorized\"} 1\n",
           "callpulse_admissions_refused_total{reason=\"bad_handshake\"} 0\n",
           "callpulse_connections_awaiting_request 5\n",
           "callpulse_connections_closed_early_total{reason=\"handshake_deadline\"} 0\n",
           "callpulse_connections_closed_early_total{reason=\"handshake_limit\"} 1\n",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  // The raw name must appear nowhere in the output, not only as a label value.
  EXPECT_EQ(text.find("HEARTBEAT"), std::string::npos);
  // An empty problem text means promtool accepted the whole exposition.
  EXPECT_EQ(harness::promtoolProblems(text, testing::TempDir()), "");
}

TEST(Metrics, StatusLine) {
  RelayCounters c;
  // Default counters and empty totals give zeros, plural forms and a socket reported down.
  EXPECT_EQ(statusLine(c, {}), "0 clients on 0 extensions; 0 events relayed; event socket down");
  c.eventSocketUp = true;
  c.eventsRelayed = 1;
  EXPECT_EQ(statusLine(c, {.clients = 1, .extensions = 1}),
            "1 client on 1 extension; 1 event relayed; event socket up");
  // Seven digits get two commas. The next check adds 1000, which shows that grouping starts at
  // four digits while 100 stays bare.
  c.eventsRelayed = 1234567;
  EXPECT_EQ(statusLine(c, {.clients = 14, .extensions = 9}),
            "14 clients on 9 extensions; 1,234,567 events relayed; event socket up");
  c.eventsRelayed = 100;
  EXPECT_EQ(statusLine(c, {.clients = 1000, .extensions = 100}),
            "1,000 clients on 100 extensions; 100 events relayed; event socket up");
  // Waiting on a frame that stopped half-way is not up.
  c.eventSocketUp = false;
  // eventSocketUp is cleared first because statusLine reports up ahead of stalled.
  c.eventSocketStalled = true;
  EXPECT_EQ(statusLine(c, {.clients = 1000, .extensions = 100}),
            "1,000 clients on 100 extensions; 100 events relayed; event socket stalled mid-frame");
}

}  // namespace
}  // namespace callpulse
