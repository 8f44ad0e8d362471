/*
 * Tests two helpers of the session code that need no server: how a connection string is written to
 * the log, and which errors count as connection faults rather than data errors.
 */
#include "rowferry/db_session.h"

#include <gtest/gtest.h>

namespace rowferry {
namespace {

TEST(ConnectionString, MasksPasswordAndDropsItsPairWhenEmpty) {
  DbConfig c;
  c.host = "db1";
  c.port = 5432;
  c.user = "reader";
  c.dbname = "scada";
  c.sslmode = "disable";
  EXPECT_EQ(loggedConnectionString(c, kReadAppName),
            "host=db1 port=5432 user=reader dbname=scada sslmode=disable "
            "application_name=remote-data-sync-read");
  // A non-empty password adds its pair between user and dbname, always shown as ***, whatever the
  // password holds.
  c.password = "top secret";
  EXPECT_EQ(loggedConnectionString(c, kUpdateAppName),
            "host=db1 port=5432 user=reader password=*** dbname=scada sslmode=disable "
            "application_name=remote-data-sync-update");
}

TEST(IsConnectionError, TellsConnectionFaultsFromDataErrors) {
  struct Case {
    Error error;
    bool want;
  };
  // Matching is by substring and case-sensitive, so "Connection Refused by peer" and "Timeout"
  // stay data errors. A ConnectionClosed kind counts even after wrap, because wrap keeps the kind.
  // A wrapped "lost" has neither the kind nor a listed phrase, so it is a data error.
  const Case cases[] = {
      {Error{"dial tcp 10.0.0.1:5432: connect: connection refused"}, true},
      {Error{"write: broken pipe"}, true},
      {Error{"read timeout after 5s"}, true},
      {Error{common::PgErrorKind::ConnectionClosed, "server closed the connection unexpectedly"},
       true},
      {Error{"lost"}.wrap("insert failed").wrap("batch"), false},
      {Error{common::PgErrorKind::ConnectionClosed, "no connection to the server"}.wrap("insert"),
       true},
      {Error{common::PgErrorKind::Other, "duplicate key value violates unique constraint", "23505"},
       false},
      {Error{"Connection Refused by peer"}, false},
      {Error{"Timeout"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message);
    EXPECT_EQ(isConnectionError(c.error), c.want);
  }
}

}  // namespace
}  // namespace rowferry
