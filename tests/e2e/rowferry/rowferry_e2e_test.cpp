// rowferry against real PostgreSQL servers, each scenario in its own sandbox.
#include <gtest/gtest.h>

#include "tests/harness/pg_server.h"
#include "tests/harness/process.h"
#include "tests/harness/sandbox.h"

namespace {

using namespace harness;
namespace fs = std::filesystem;

const fs::path kLogDir = "/var/log/tesselware/softswitch/rowferry";

TEST(RowferrySandbox, PgServerStartsAndAcceptsBothLogins) {
  PgServer pg;
  pg.createDatabase("src");
  EXPECT_EQ(pg.psql("src", "SELECT current_database()"), "src");
  EXPECT_EQ(mustSh("PGPASSWORD=\"pa ss'word\" psql -X -At -h 127.0.0.1 -U ferry -d src -c 'SELECT 1'"), "1\n");
  EXPECT_EQ(mustSh("psql -X -At -h 127.0.0.1 -U plain -d src -c 'SELECT 2'"), "2\n");
  EXPECT_NE(sh("PGPASSWORD=wrong psql -X -At -h 127.0.0.1 -U ferry -d src -c 'SELECT 1'").status, 0);
}

}  // namespace
