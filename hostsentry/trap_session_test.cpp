#include "hostsentry/trap_session.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "hostsentry/log_capture_test.h"

namespace hostsentry {
namespace {

using namespace std::chrono_literals;

// A UDP socket on 127.0.0.1 with a port of the kernel's choosing, standing in for the
// manager.
class Manager {
 public:
  Manager() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // `a.sin_port` is still zero from value-initialisation, so the kernel picks a free port.
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // getsockname reads back the port the kernel chose; without it `port_` would stay 0 and
    // sessions would aim at port 0, which resolveManager refuses.
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  int port() const { return port_; }
  // Frees the port while its number is kept, so sessions aimed at it get refused sends.
  void close() { fd_.reset(); }

  // The next datagram, or nothing within the wait.
  std::optional<Bytes> receive(int waitMs = 2000) {
    // poll bounds the wait: nothing within `waitMs` gives nullopt, which the tests use with 100 ms
    // to show that no further datagram came.
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, waitMs) != 1) return std::nullopt;
    // 65536 bytes is more than any UDP payload, so recv never cuts a datagram short.
    Bytes buf(65536);
    ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

 private:
  common::Fd fd_;
  int port_ = 0;
};

class TrapSessionTest : public ::testing::Test {
 protected:
  // Numeric target, so connecting never starts a lookup thread. The pause only records its length,
  // and the clock is fixed at 1767225600 s since the epoch, which fits in 32 bits and so reaches
  // binding 1 unchanged.
  TrapSession session(std::int64_t port, std::int64_t maxRetries) {
    TrapSession s = makeTrapSession({.target = "127.0.0.1",
                                     .port = port,
                                     .community = "meadow",
                                     .maxRetries = maxRetries,
                                     .deviceId = "edge-7"});
    s.sleep = [this](std::chrono::seconds d) { sleeps_.push_back(d); };
    s.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)); };
    s.out = [this](std::string_view line) { out_ += line; };
    return s;
  }

  std::vector<std::chrono::seconds> sleeps_;
  std::string out_;
  LogCapture log_;
};

TEST_F(TrapSessionTest, DeliversOneDatagramWithTheSevenBindings) {
  Manager manager;
  TrapSession s = session(manager.port(), 5);
  ASSERT_TRUE(connectTrapSession(s));
  // Alert fields in order: trap OID, label, value text, threshold text, status; Raised is encoded
  // as 1.
  sendTrap(s, {".1.3.6.1.4.1.58213.3.1", "CPU", "91.37%", "80.00%", AlertStatus::Raised});

  auto datagram = manager.receive();
  ASSERT_TRUE(datagram);
  auto m = decodeTrapMessage(*datagram);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->community, "meadow");
  EXPECT_EQ(m->bindings, (std::vector<VarBind>{
                             {".1.3.6.1.2.1.1.3.0", TimeTicks{1767225600}},
                             {".1.3.6.1.6.3.1.1.4.1.0", ObjectId{".1.3.6.1.4.1.58213.3.1"}},
                             {".1.3.6.1.4.1.58213.5.8000.1", std::string("edge-7")},
                             {".1.3.6.1.4.1.58213.5.7000.1", std::string("CPU")},
                             {".1.3.6.1.4.1.58213.5.7000.2", std::string("91.37%")},
                             {".1.3.6.1.4.1.58213.5.7000.3", std::string("80.00%")},
                             {".1.3.6.1.4.1.58213.5.7000.4", 1},
                         }));
  EXPECT_FALSE(manager.receive(100));  // one datagram per trap
  EXPECT_EQ(out_, "SNMP trap sent for .1.3.6.1.4.1.58213.3.1: status=1 (91.37%)\n");
  // A numeric target gets the log line without an address.
  EXPECT_EQ(log_.lines, std::vector<std::string>{"Connected to SNMP manager"});

  // Each message gets the next request-id.
  sendTrap(s, {".1.3.6.1.4.1.58213.3.1", "CPU", "79.00%", "80.00%", AlertStatus::Cleared});
  // value_or turns a missing datagram into a failed decode instead of an exception from value().
  auto second = decodeTrapMessage(manager.receive().value_or(Bytes{}));
  ASSERT_TRUE(second);
  // The first write went through, so sendOnce drew exactly one request-id; the random start is
  // below 2^30, so no wrap to 1 can happen here.
  EXPECT_EQ(second->requestId, m->requestId + 1);
  EXPECT_EQ(std::get<std::int32_t>(second->bindings[6].value), 0);
}

// With maxRetries 2 each failed attempt logs, pauses 2 x attempt seconds and reconnects;
// reconnecting succeeds because connecting a UDP socket needs no listener.
TEST_F(TrapSessionTest, RefusedTrapsAreRetriedWithPausesAndFreshSessions) {
  Manager manager;
  manager.close();  // nobody listens: the kernel answers with port unreachable
  TrapSession s = session(manager.port(), 2);
  ASSERT_TRUE(connectTrapSession(s));
  // Drops the line of the first connection so that only the send's lines are compared.
  log_.lines.clear();
  sendTrap(s, {".1.3.6.1.4.1.58213.3.4", "Disk", "99.00%", "80.00%", AlertStatus::Raised});

  std::string refused = fmt::format("write to 127.0.0.1:{}: Connection refused", manager.port());
  EXPECT_EQ(log_.lines, (std::vector<std::string>{
                            "Trap send failed (attempt 1/2): " + refused,
                            "SNMP connection might be stale, attempting reconnection...",
                            "Connected to SNMP manager",
                            "Reconnected to SNMP manager",
                            "Trap send failed (attempt 2/2): " + refused,
                            "SNMP connection might be stale, attempting reconnection...",
                            "Connected to SNMP manager",
                            "Reconnected to SNMP manager",
                            "Failed to send SNMP trap for .1.3.6.1.4.1.58213.3.4: trap sending "
                            "failed after retries: " +
                                refused,
                        }));
  // Even the last attempt is followed by a pause and a reconnection before the drop is reported.
  EXPECT_EQ(sleeps_, (std::vector<std::chrono::seconds>{2s, 4s}));
  EXPECT_EQ(out_, "");
}

// While a trap is retried the status says what is happening now, at every attempt, and
// once a trap goes through again it says nothing more.
TEST_F(TrapSessionTest, TheTroubleIsToldAtEveryAttemptUntilATrapGoesThrough) {
  Manager manager;
  const int port = manager.port();
  manager.close();
  TrapSession s = session(port, 3);
  std::vector<std::string> told;
  // troubleChanged fires only when the text changes, so `told` lists each distinct status in
  // order.
  s.troubleChanged = [&] { told.push_back(s.trouble); };
  // What the status says during each pause.
  std::vector<std::string> duringPauses;
  // Recording the status from inside the pause shows that setTrouble runs before the pause, not
  // after it.
  s.sleep = [&](std::chrono::seconds) { duringPauses.push_back(s.trouble); };
  ASSERT_TRUE(connectTrapSession(s));
  sendTrap(s, {".1.3.6.1.4.1.58213.3.4", "Disk", "99.00%", "80.00%", AlertStatus::Raised});
  const std::string to = fmt::format("trap to 127.0.0.1:{} refused, attempt ", port);
  EXPECT_EQ(duringPauses, (std::vector<std::string>{to + "1 of 3", to + "2 of 3", to + "3 of 3"}));
  EXPECT_EQ(told, (std::vector<std::string>{to + "1 of 3", to + "2 of 3", to + "3 of 3",
                                            "last trap dropped after 3 attempts"}));

  // A manager that takes traps: the first attempt goes through.
  Manager back;
  s.settings.port = back.port();
  // connectTrapSession reads `settings.port` again, so the new socket goes to `back`.
  ASSERT_TRUE(reconnectTrapSession(s));
  told.clear();
  sendTrap(s, {".1.3.6.1.4.1.58213.3.4", "Disk", "10.00%", "80.00%", AlertStatus::Cleared});
  EXPECT_TRUE(back.receive());
  // A single empty entry: the success clears the trouble once, and setTrouble ignores an unchanged
  // value.
  EXPECT_EQ(told, std::vector<std::string>{""});
  EXPECT_EQ(s.trouble, "");

  // Without a socket the target stands for the address.
  TrapSession none = session(0, 1);
  // Port 0 fails resolveManager, so the session has no socket and destination() falls back to the
  // settings; the error is not Refused, so the text says "failed (...)".
  none.sleep = [&](std::chrono::seconds) { duringPauses.push_back(none.trouble); };
  EXPECT_FALSE(connectTrapSession(none));
  sendTrap(none, {".1.3.6.1.4.1.58213.3.4", "Disk", "99.00%", "80.00%", AlertStatus::Raised});
  EXPECT_EQ(duringPauses.back(),
            "trap to 127.0.0.1:0 failed (no valid SNMP connection), attempt 1 of 1");
}

// A target given by name is looked up again before the first trap of each cycle: when the
// name has moved, traps follow it, even though the old address takes them without a word
// (here a socket that nobody reads).
TEST_F(TrapSessionTest, TrapsFollowTheNameToItsNewAddress) {
  Manager old;
  Manager moved;
  // A numeric host is answered by the AI_NUMERICHOST lookup, without a helper thread.
  auto addressOf = [](const Manager& m) {
    return resolveManager("127.0.0.1", m.port(), kTrapTimeout).value().at(0);
  };
  std::vector<ManagerAddress> now = {addressOf(old)};
  bool lookupFails = false;
  int lookups = 0;
  // Port 162 is never used: the stub below ignores the port and returns real managers' addresses.
  TrapSession s = session(162, 2);
  s.settings.target = "manager.test";
  s.resolve = [&](const std::string& name, std::int64_t) {
    EXPECT_EQ(name, "manager.test");
    ++lookups;
    if (lookupFails)
      return std::expected<std::vector<ManagerAddress>, common::Error>(
          std::unexpected(common::Error("failed to resolve manager.test: timed out")));
    return std::expected<std::vector<ManagerAddress>, common::Error>(now);
  };
  const Alert alert{".1.3.6.1.4.1.58213.3.1", "CPU", "91.00%", "80.00%", AlertStatus::Raised};
  ASSERT_TRUE(connectTrapSession(s));
  startCycle(s);
  sendTrap(s, alert);
  EXPECT_TRUE(old.receive());
  // One lookup from connectTrapSession, one from followTargetName because startCycle set nameDue.
  EXPECT_EQ(lookups, 2);  // the first session, and the cycle's look-up
  // followTargetName cleared nameDue on the first trap, so this one skips the lookup.
  sendTrap(s, alert);     // the same cycle: no look-up
  EXPECT_TRUE(old.receive());
  EXPECT_EQ(lookups, 2);

  now = {addressOf(moved)};
  log_.lines.clear();
  startCycle(s);
  sendTrap(s, alert);
  EXPECT_TRUE(moved.receive());
  // openOn reset the old socket, so the old manager gets nothing more.
  EXPECT_FALSE(old.receive(100));
  // The target is a name, so the connection line names the address chosen.
  EXPECT_EQ(log_.lines, (std::vector<std::string>{
                            "SNMP manager manager.test has moved to " + addressOf(moved).text +
                                " (was " + addressOf(old).text + "), reconnecting",
                            "Connected to SNMP manager at " + addressOf(moved).text,
                        }));

  // A look-up that fails keeps the address in use, said once however many cycles it lasts.
  lookupFails = true;
  log_.lines.clear();
  // lookupFailing is set by the first failed lookup, so the two cycles after it log nothing, and
  // traps keep going to the address in use.
  for (int cycle = 0; cycle < 3; ++cycle) {
    startCycle(s);
    sendTrap(s, alert);
    EXPECT_TRUE(moved.receive());
  }
  lookupFails = false;
  startCycle(s);
  sendTrap(s, alert);
  EXPECT_TRUE(moved.receive());
  EXPECT_EQ(log_.lines, (std::vector<std::string>{
                            "Cannot look up SNMP manager manager.test again: failed to resolve "
                            "manager.test: timed out; traps go on to " +
                                addressOf(moved).text,
                            "SNMP manager manager.test can be looked up again",
                        }));
}

// A name that stands for several addresses: a refused send moves the next session on to
// the next address, round the list, within the same attempts and pauses.
TEST_F(TrapSessionTest, ARefusedAddressGivesWayToTheNextOne) {
  Manager manager;  // on 127.0.0.1 only; 127.0.0.2 and 127.0.0.3 refuse
  auto at = [&](int host) { return fmt::format("127.0.0.{}:{}", host, manager.port()); };
  auto addressesOf = [&](std::vector<int> hosts) {
    // `hosts` is captured by value because the returned resolver outlives this call.
    return [&, hosts](const std::string& name, std::int64_t port) {
      EXPECT_EQ(name, "manager.test");
      std::vector<ManagerAddress> out;
      for (int h : hosts) {
        // Each numeric 127.0.0.x lookup yields one address, taken with at(0).
        auto a = resolveManager(fmt::format("127.0.0.{}", h), port, kTrapTimeout);
        out.push_back(a.value().at(0));
      }
      return std::expected<std::vector<ManagerAddress>, common::Error>(out);
    };
  };
  TrapSession s = session(manager.port(), 3);
  s.settings.target = "manager.test";
  s.resolve = addressesOf({2, 1});
  ASSERT_TRUE(connectTrapSession(s));
  sendTrap(s, {".1.3.6.1.4.1.58213.3.1", "CPU", "91.00%", "80.00%", AlertStatus::Raised});
  EXPECT_TRUE(manager.receive());
  EXPECT_EQ(out_, "SNMP trap sent for .1.3.6.1.4.1.58213.3.1: status=1 (91.00%)\n");
  EXPECT_EQ(log_.lines,
            (std::vector<std::string>{
                "Connected to SNMP manager at " + at(2),
                "Trap send failed (attempt 1/3): write to " + at(2) + ": Connection refused",
                "SNMP connection might be stale, attempting reconnection...",
                "Connected to SNMP manager at " + at(1),
                "Reconnected to SNMP manager",
            }));
  // One pause: the second attempt went through, so there is no second pause.
  EXPECT_EQ(sleeps_, std::vector<std::chrono::seconds>{2s});

  // Nobody anywhere: every attempt goes to the next address, round the list; the first
  // session already starts after 127.0.0.2, which failed last.
  s.resolve = addressesOf({2, 3});
  ASSERT_TRUE(reconnectTrapSession(s));
  log_.lines.clear();
  sendTrap(s, {".1.3.6.1.4.1.58213.3.1", "CPU", "92.00%", "80.00%", AlertStatus::Raised});
  std::vector<std::string> tried;
  for (const std::string& line : log_.lines)
    if (line.starts_with("Trap send failed")) tried.push_back(line.substr(line.find("write to ")));
  EXPECT_EQ(tried, (std::vector<std::string>{"write to " + at(3) + ": Connection refused",
                                             "write to " + at(2) + ": Connection refused",
                                             "write to " + at(3) + ": Connection refused"}));
}

// With maxRetries 0 the retry loop never runs: no write, no pause, and no error to report, hence
// "<nil>".
TEST_F(TrapSessionTest, NoAttemptAtAllWithZeroRetries) {
  Manager manager;
  TrapSession s = session(manager.port(), 0);
  ASSERT_TRUE(connectTrapSession(s));
  log_.lines.clear();
  sendTrap(s, {".1.3.6.1.4.1.58213.3.2", "RAM", "90.00%", "80.00%", AlertStatus::Raised});
  EXPECT_FALSE(manager.receive(100));
  EXPECT_EQ(log_.lines, std::vector<std::string>{"Failed to send SNMP trap for "
                                                 ".1.3.6.1.4.1.58213.3.2: trap sending failed "
                                                 "after retries: <nil>"});
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(TrapSessionTest, AFailedConnectLeavesNoSocketUntilAReconnectionWorks) {
  // Port 0 is refused by resolveManager before any socket exists, so `created` is set but `socket`
  // stays empty.
  TrapSession s = session(0, 1);
  EXPECT_FALSE(connectTrapSession(s));
  ASSERT_EQ(log_.lines, std::vector<std::string>{"SNMP connection failed: invalid port 0"});
  log_.lines.clear();
  // Called directly, so followTargetName, the counters and the success line are not involved.
  auto r = sendTrapWithRetry(s, buildTrapBindings(s.now(), "d",
                                                  {".1.3.6.1.4.1.58213.3.1", "CPU", "1.00%",
                                                   "0.00%", AlertStatus::Raised}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "trap sending failed after retries: no valid SNMP connection");
  EXPECT_EQ(log_.lines, (std::vector<std::string>{
                            "Trap send failed (attempt 1/1): no valid SNMP connection",
                            "SNMP client not initialized, attempting connection...",
                            "SNMP connection failed: invalid port 0",
                            "Reconnection failed: invalid port 0",
                        }));
  // A single attempt still pauses 2 s and tries to reconnect before giving up.
  EXPECT_EQ(sleeps_, std::vector<std::chrono::seconds>{2s});

  // Once the manager can be reached, the next attempt goes through on the new socket.
  Manager manager;
  s.settings.port = manager.port();
  s.settings.maxRetries = 2;
  log_.lines.clear();
  // The first attempt still finds no socket; its reconnection uses the new port, so the second
  // attempt goes through.
  sendTrap(s, {".1.3.6.1.4.1.58213.3.1", "CPU", "1.00%", "0.00%", AlertStatus::Raised});
  EXPECT_TRUE(manager.receive());
  EXPECT_EQ(out_, "SNMP trap sent for .1.3.6.1.4.1.58213.3.1: status=1 (1.00%)\n");
  EXPECT_EQ(log_.lines[0], "Trap send failed (attempt 1/2): no valid SNMP connection");
  // The success line goes to `out_`, not the log, so the last logged line is the reconnection.
  EXPECT_EQ(log_.lines.back(), "Reconnected to SNMP manager");
}

TEST(ResolveManager, RefusesPortsOutsideSixteenBits) {
  // Each value is outside 1-65535 and refused before any lookup, including 65536, which would
  // otherwise become 0 when cut to 16 bits.
  for (std::int64_t port : {0LL, -1LL, 65536LL, 70000LL}) {
    auto s = resolveManager("127.0.0.1", port, kTrapTimeout);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, fmt::format("invalid port {}", port));
  }
  auto v6 = resolveManager("::1", 162, kTrapTimeout);
  ASSERT_TRUE(v6) << v6.error().message;
  ASSERT_EQ(v6->size(), 1u);
  // IPv6 addresses are written in brackets before the port.
  EXPECT_EQ(v6->at(0).text, "[::1]:162");
}

TEST(BuildTrapBindings, UptimeIsEpochSecondsKeptToThirtyTwoBits) {
  // 2^32 + 5 seconds: masking to the low 32 bits leaves 5 ticks.
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds((1LL << 32) + 5));
  auto b = buildTrapBindings(t, "d", {".1.3", "l", "v", "t", AlertStatus::Cleared});
  ASSERT_EQ(b.size(), 7u);
  EXPECT_EQ(std::get<TimeTicks>(b[0].value).ticks, 5u);
}

}  // namespace
}  // namespace hostsentry
