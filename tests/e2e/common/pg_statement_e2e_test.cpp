// The libpq statement runner against a real PostgreSQL server: refused statements, deadlines
// and cancels, a wait that gives up, lost connections and prepared statements. Each scenario
// has a cluster of its own in its own sandbox.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/pg_handle.h"
#include "common/pg_result.h"
#include "common/pg_statement.h"
#include "tests/harness/pg_server.h"

namespace {

using namespace std::chrono_literals;
using common::Error;
using common::PgConnPtr;
using common::PgErrorKind;
using common::PgErrorText;
using common::PgParam;
using common::PgResult;
using common::PgStatementOptions;
using common::PgWait;
using common::PgWaitResult;
using common::PreparedStatement;
using Clock = std::chrono::steady_clock;
using Outcome = std::expected<PgResult, Error>;

// poll(2) on `fd` until `until`: Ready, or TimedOut once it passes.
PgWaitResult pollUntil(int fd, short events, std::optional<Clock::time_point> until) {
  int timeoutMs = -1;
  if (until) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now());
    timeoutMs = static_cast<int>(std::max<std::int64_t>(0, left.count()));
  }
  pollfd p{.fd = fd, .events = events, .revents = 0};
  return ::poll(&p, 1, timeoutMs) == 0 ? PgWaitResult::TimedOut : PgWaitResult::Ready;
}

class PgStatementE2e : public ::testing::Test {
 protected:
  // A new session of the superuser over the server's socket.
  static PgConnPtr connect() {
    PgConnPtr conn(PQconnectdb("host=/var/run/postgresql port=5432 user=postgres dbname=postgres"));
    EXPECT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
    return conn;
  }

  // What the server says session `pid` is doing, asked from a session of its own.
  std::string stateOf(int pid) {
    return pg_.psql("postgres",
                    "SELECT state FROM pg_stat_activity WHERE pid = " + std::to_string(pid));
  }

  // True once session `pid` is idle, within a few seconds.
  bool becomesIdle(int pid) {
    for (auto until = Clock::now() + 5s; Clock::now() < until;) {
      if (stateOf(pid) == "idle") return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The statements prepared in `conn`'s session: their text and their names.
  static std::map<std::string, std::string> preparedIn(PGconn* conn) {
    std::map<std::string, std::string> names;
    auto r = common::runStatement(conn, "SELECT statement, name FROM pg_prepared_statements");
    EXPECT_TRUE(r.has_value()) << r.error().message;
    for (int i = 0; r && i < r->rows(); ++i) names.emplace(r->text(i, 0), r->text(i, 1));
    return names;
  }

  harness::PgServer pg_;
};

TEST_F(PgStatementE2e, ARefusedStatementKeepsItsSqlstateInEitherWordingAndTheSessionGoesOn) {
  PgConnPtr conn = connect();
  const std::string summary = "ERROR: relation \"missing\" does not exist (SQLSTATE 42P01)";
  struct Case {
    bool simple;
    PgErrorText wording;
    std::string message;
  };
  // The simple query's first statement succeeds: the error is still the answer.
  const Case cases[] = {
      {false, PgErrorText::Summary, summary},
      {false, PgErrorText::Connection,
       "ERROR: relation \"missing\" does not exist LINE 1: SELECT v FROM missing WHERE id = $1 ^"},
      {true, PgErrorText::Summary, summary},
      {true, PgErrorText::Connection,
       "ERROR: relation \"missing\" does not exist LINE 1: SELECT 1; SELECT v FROM missing ^"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = c.simple ? common::runSimpleQuery(conn.get(), "SELECT 1; SELECT v FROM missing",
                                               {.errorText = c.wording})
                      : common::runStatement(conn.get(), "SELECT v FROM missing WHERE id = $1",
                                             {PgParam{"1"}}, {.errorText = c.wording});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().code, "42P01");
    EXPECT_TRUE(r.error().is(PgErrorKind::Other));
  }

  // The session goes on; parameters arrive as text converted by the server, NULL as NULL.
  ASSERT_TRUE(common::runSimpleQuery(conn.get(), "CREATE TABLE t (id integer, v text)"));
  auto inserted = common::runStatement(conn.get(), "INSERT INTO t VALUES ($1, $2), ($3, $4)",
                                       {PgParam{"7"}, std::nullopt, PgParam{"8"}, PgParam{"it's"}});
  ASSERT_TRUE(inserted.has_value()) << inserted.error().message;
  EXPECT_EQ(inserted->affectedRows(), 2);
  auto rows = common::runStatement(conn.get(), "SELECT id, v FROM t ORDER BY id");
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  ASSERT_EQ(rows->rows(), 2);
  EXPECT_EQ(rows->text(0, 0), "7");
  EXPECT_TRUE(rows->isNull(0, 1));
  EXPECT_EQ(rows->text(1, 1), "it's");
  // A value the server cannot convert is refused with its own SQLSTATE.
  auto bad = common::runStatement(conn.get(), "SELECT id FROM t WHERE id = $1", {PgParam{"x"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, "22P02");
  EXPECT_TRUE(common::runSimpleQuery(conn.get(), "").has_value());
}

TEST_F(PgStatementE2e, PastItsDeadlineAStatementIsCancelledOnTheServerAndTheSessionGoesOn) {
  PgConnPtr conn = connect();
  const int pid = PQbackendPID(conn.get());
  const PgStatementOptions shortLimit{.timeout = 300ms};
  PreparedStatement nap(conn.get(), "nap", "SELECT pg_sleep($1)", 1, shortLimit);
  struct Case {
    const char* runner;
    std::function<Outcome()> run;
  };
  const Case cases[] = {
      {"statement",
       [&] { return common::runStatement(conn.get(), "SELECT pg_sleep(30)", {}, shortLimit); }},
      {"simple query",
       [&] { return common::runSimpleQuery(conn.get(), "SELECT pg_sleep(30)", shortLimit); }},
      // Its first run: the preparation and the statement share the deadline.
      {"prepared statement", [&] { return nap.run({PgParam{"30"}}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runner);
    const auto start = Clock::now();
    auto r = c.run();
    const auto took = Clock::now() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(PgErrorKind::TimedOut)) << r.error().message;
    EXPECT_EQ(r.error().code, "57014");
    EXPECT_EQ(r.error().message, "statement cancelled: no answer within 300 ms");
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);
    // The server confirmed the cancel: the session is idle and serves the next statement.
    EXPECT_EQ(stateOf(pid), "idle");
    auto next = common::runStatement(conn.get(), "SELECT 1");
    ASSERT_TRUE(next.has_value()) << next.error().message;
    EXPECT_EQ(next->text(0, 0), "1");
  }
  // The cancelled first run had prepared the statement, and the next run uses it.
  auto quick = nap.run({PgParam{"0"}});
  EXPECT_TRUE(quick.has_value()) << quick.error().message;
}

TEST_F(PgStatementE2e, ACancelTheServerNeverConfirmsEndsTheWaitAfterAGrace) {
  PgConnPtr conn = connect();
  const int pid = PQbackendPID(conn.get());
  // A stuck backend: the statement arrives, but neither it nor the cancel is ever handled.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  const auto start = Clock::now();
  auto r = common::runStatement(conn.get(), "SELECT 1", {}, {.timeout = 300ms});
  const auto took = Clock::now() - start;
  ::kill(pid, SIGCONT);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(PgErrorKind::TimedOut)) << r.error().message;
  EXPECT_EQ(r.error().code, "");
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 8s);
  // The answer is still due: the connection is busy, and the caller closes it.
  EXPECT_NE(PQisBusy(conn.get()), 0);
}

TEST_F(PgStatementE2e, AWaitThatGivesUpEndsTheStatementAtOnceAndTheServerCancelsIt) {
  PgConnPtr conn = connect();
  const int pid = PQbackendPID(conn.get());
  // The caller's shutdown comes 200 ms in; until then its wait is poll's, to the deadline.
  const auto giveUpAt = Clock::now() + 200ms;
  const auto limit = Clock::now() + 10s;
  PgWait wait = [&](int fd, short events, std::optional<Clock::time_point> deadline) {
    EXPECT_EQ(fd, PQsocket(conn.get()));
    EXPECT_TRUE(deadline && *deadline >= limit - 1s && *deadline <= limit + 1s);
    if (pollUntil(fd, events, std::min(giveUpAt, deadline.value_or(giveUpAt))) ==
        PgWaitResult::Ready)
      return PgWaitResult::Ready;
    return Clock::now() >= giveUpAt ? PgWaitResult::Interrupted : PgWaitResult::TimedOut;
  };
  const auto start = Clock::now();
  auto r =
      common::runStatement(conn.get(), "SELECT pg_sleep(30)", {}, {.timeout = 10s, .wait = wait});
  EXPECT_LT(Clock::now() - start, 2s);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(PgErrorKind::Interrupted)) << r.error().message;
  // Its answer is left unread, but the server has stopped the statement.
  EXPECT_TRUE(becomesIdle(pid)) << stateOf(pid);
}

TEST_F(PgStatementE2e, ALostConnectionIsToldByItsKind) {
  auto expectClosed = [](const Outcome& r) {
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(PgErrorKind::ConnectionClosed)) << r.error().message;
    EXPECT_FALSE(r.error().message.empty());
    EXPECT_EQ(r.error().message.find('\n'), std::string::npos) << r.error().message;
  };
  {
    SCOPED_TRACE("session ended from another while its statement runs");
    PgConnPtr conn = connect();
    const int pid = PQbackendPID(conn.get());
    bool ended = false;
    PgWait endSessionFirst = [&](int fd, short events, std::optional<Clock::time_point> deadline) {
      if (!std::exchange(ended, true))
        pg_.psql("postgres", "SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
      return pollUntil(fd, events, deadline);
    };
    auto r = common::runStatement(conn.get(), "SELECT pg_sleep(30)", {},
                                  {.timeout = 10s, .wait = endSessionFirst});
    expectClosed(r);
    EXPECT_NE(r.error().message.find("terminating connection due to administrator command"),
              std::string::npos)
        << r.error().message;
    // Nothing more goes out on it.
    expectClosed(common::runStatement(conn.get(), "SELECT 1"));
  }
  {
    SCOPED_TRACE("server stopped while the session is idle");
    PgConnPtr conn = connect();
    // Destroyed on a dead connection, it sends nothing.
    PreparedStatement st(conn.get(), "gone", "SELECT $1::integer", 1);
    ASSERT_TRUE(st.run({PgParam{"1"}}).has_value());
    pg_.stop("immediate");
    expectClosed(st.run({PgParam{"2"}}));
    expectClosed(st.run({PgParam{"3"}}));
  }
}

TEST_F(PgStatementE2e, APreparedStatementIsPreparedOnFirstUseOnlyAndDeallocatedWhenDestroyed) {
  PgConnPtr conn = connect();
  {
    PreparedStatement insert(conn.get(), "unit", "INSERT INTO t VALUES ($1, $2)", 2);
    PreparedStatement select(conn.get(), "unit", "SELECT v FROM t WHERE id = $1", 1);
    EXPECT_TRUE(preparedIn(conn.get()).empty());

    // The table is not there yet: the preparation fails, and that is the run's error.
    auto refused = insert.run({PgParam{"1"}, PgParam{"one"}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "ERROR: relation \"t\" does not exist (SQLSTATE 42P01)");
    EXPECT_EQ(refused.error().code, "42P01");
    EXPECT_TRUE(preparedIn(conn.get()).empty());

    // Still unprepared, the next run prepares it first, in two halves.
    pg_.psql("postgres", "CREATE TABLE t (id integer PRIMARY KEY, v text)");
    insert.send({PgParam{"1"}, PgParam{"one"}});
    auto first = insert.finish();
    ASSERT_TRUE(first.has_value()) << first.error().message;
    EXPECT_EQ(first->affectedRows(), 1);
    auto second = insert.run({PgParam{"2"}, std::nullopt});
    ASSERT_TRUE(second.has_value()) << second.error().message;
    // A run the server refuses keeps its SQLSTATE and leaves the statement prepared.
    auto duplicate = insert.run({PgParam{"2"}, PgParam{"again"}});
    ASSERT_FALSE(duplicate.has_value());
    EXPECT_EQ(duplicate.error().code, "23505");
    EXPECT_TRUE(duplicate.error().is(PgErrorKind::Other));
    ASSERT_TRUE(insert.run({PgParam{"3"}, PgParam{"three"}}).has_value());

    auto read = select.run({PgParam{"1"}});
    ASSERT_TRUE(read.has_value()) << read.error().message;
    ASSERT_EQ(read->rows(), 1);
    EXPECT_EQ(read->text(0, 0), "one");

    // Each prepared once, under a name of its own with the given prefix.
    auto prepared = preparedIn(conn.get());
    EXPECT_EQ(prepared.size(), 2u);
    EXPECT_TRUE(prepared[insert.sql()].starts_with("unit_")) << prepared[insert.sql()];
    EXPECT_TRUE(prepared[select.sql()].starts_with("unit_")) << prepared[select.sql()];
    EXPECT_NE(prepared[insert.sql()], prepared[select.sql()]);
  }
  EXPECT_TRUE(preparedIn(conn.get()).empty());
  EXPECT_EQ(PQtransactionStatus(conn.get()), PQTRANS_IDLE);
}

}  // namespace
