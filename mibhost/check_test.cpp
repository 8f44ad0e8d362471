/*
 * Tests checkSetup against a temporary directory built to look like a correct host. It holds
 * listening Unix sockets for the master and for PostgreSQL, and an executable stub for each probe
 * program. A clean run must report no problems and accept no connection. Each ListsEveryProblem
 * case then breaks something and compares the exact problem list and the printed count line.
 */
#include "mibhost/check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "common/fd.h"

namespace mibhost {
namespace {

namespace fs = std::filesystem;

// The socket is non-blocking, so a later accept with nobody waiting fails at once instead of
// hanging the test. bind creates the file that stat then sees as a socket.
common::Fd listenUnix(const fs::path& path) {
  common::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd.get(), 4), 0);
  return fd;
}

// print writes to the FILE and returns the exit status, which is stored in status. The temporary
// file is rewound and read back whole.
std::string printed(const common::CheckReport& report, int& status) {
  std::FILE* f = std::tmpfile();
  status = report.print(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

// A host as mibhost wants it: the master's socket, PostgreSQL's socket and every probe
// program; each case then spoils one thing.
class CheckSetup : public ::testing::Test {
 protected:
  // The folder name carries the pid and test name, so concurrent runs do not collide, and
  // remove_all first clears any leftover from an earlier run. Each stub gets owner_all, so
  // access(X_OK) passes. The names match the programs the check looks for.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("mibhost-check-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "pg");
    fs::create_directories(dir_ / "bin");
    master_ = listenUnix(dir_ / "master");
    database_ = listenUnix(dir_ / "pg" / kDatabaseSocketFile);
    for (const char* p :
         {"bash", "cut", "df", "awk", "tr", "free", "cat", "ps", "wc", "systemctl"}) {
      std::ofstream(dir_ / "bin" / p) << "#!/bin/sh\n";
      fs::permissions(dir_ / "bin" / p, fs::perms::owner_all);
    }
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The search path starts with a directory that does not exist, so each lookup has to go past the
  // first entry.
  CheckPlaces places() const {
    return {.agentxSocket = dir_ / "master",
            .databaseSocketDir = dir_ / "pg",
            .searchPath = "/nonexistent:" + (dir_ / "bin").string()};
  }

  fs::path dir_;
  common::Fd master_;
  common::Fd database_;
};

// On the non-blocking listeners, a failing accept means no connection was waiting, so the check
// touched neither socket.
TEST_F(CheckSetup, PrintsTheFixedValuesAndConnectsNothing) {
  int status = -1;
  std::string out = printed(checkSetup(places()), status);
  EXPECT_EQ(status, 0) << out;
  for (const char* want : {"  agentx socket = ", "  subtree = 1.3.6.1.4.1.58213.1\n",
                           "  database = host=/var/run/postgresql dbname=fieldbook user=postgres "
                           "sslmode=disable\n",
                           "  probe .4.0 netprobe = systemctl is-active netprobe\n",
                           "  log: standard error\n", "no problems found\n"})
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  // Neither listener was connected to.
  EXPECT_LT(::accept(master_.get(), nullptr, nullptr), 0);
  EXPECT_LT(::accept(database_.get(), nullptr, nullptr), 0);
}

// Each case rebuilds the host with TearDown and SetUp, then lets spoil change files or the places.
// Every DIR in an expected text is replaced with the real folder.
TEST_F(CheckSetup, ListsEveryProblem) {
  struct Case {
    const char* name;
    void (*spoil)(const fs::path& dir, CheckPlaces& p);
    std::vector<std::string> want;  // texts of the problems, in order, with DIR for the folder
  };
  const Case cases[] = {
      {"master missing",
       [](const fs::path& d, CheckPlaces&) { fs::remove(d / "master"); },
       {"AgentX socket DIR/master: No such file or directory (is snmpd running with \"master "
        "agentx\" and agentXSocket DIR/master?)"}},
      {"master a plain file",
       [](const fs::path& d, CheckPlaces&) {
         fs::remove(d / "master");
         std::ofstream(d / "master") << "x";
       },
       {"AgentX socket DIR/master is not a socket"}},
      {"database folder missing",
       [](const fs::path& d, CheckPlaces&) { fs::remove_all(d / "pg"); },
       {"PostgreSQL socket directory DIR/pg: No such file or directory"}},
      {"database folder a file",
       [](const fs::path& d, CheckPlaces&) {
         fs::remove_all(d / "pg");
         std::ofstream(d / "pg") << "x";
       },
       {"PostgreSQL socket directory DIR/pg is not a directory"}},
      {"server not running",
       [](const fs::path& d, CheckPlaces&) { fs::remove(d / "pg" / kDatabaseSocketFile); },
       {"no PostgreSQL server socket DIR/pg/.s.PGSQL.5432 (is the server running and listening "
        "on port 5432?)"}},
      {"awk missing, ps not executable",
       [](const fs::path& d, CheckPlaces&) {
         fs::remove(d / "bin" / "awk");
         // ps stays on disk but loses its execute bit, and it is reported just like the removed
         // awk.
         fs::permissions(d / "bin" / "ps", fs::perms::owner_read | fs::perms::owner_write);
       },
       {"probe program \"awk\" not found on the search path",
        "probe program \"ps\" not found on the search path"}},
      {"everything wrong at once",
       [](const fs::path& d, CheckPlaces& p) {
         fs::remove(d / "master");
         fs::remove_all(d / "pg");
         // With pg removed entirely, only the directory problem appears, because
         // checkDatabaseSocket returns before looking for the socket file.
         p.searchPath = (d / "bin").string();
         fs::remove(d / "bin" / "systemctl");
       },
       {"AgentX socket DIR/master: No such file or directory (is snmpd running with \"master "
        "agentx\" and agentXSocket DIR/master?)",
        "PostgreSQL socket directory DIR/pg: No such file or directory",
        "probe program \"systemctl\" not found on the search path"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    CheckPlaces p = places();
    c.spoil(dir_, p);
    auto report = checkSetup(p);
    std::vector<std::string> want;
    for (std::string w : c.want) {
      for (auto at = w.find("DIR"); at != std::string::npos; at = w.find("DIR"))
        w.replace(at, 3, dir_.string());
      want.push_back(w);
    }
    EXPECT_EQ(report.problems(), want);
    int status = -1;
    std::string out = printed(report, status);
    EXPECT_EQ(status, 1);
    // The count line reads "1 problem found", and "problems" is used for any other count.
    EXPECT_NE(out.find(std::to_string(want.size()) +
                       (want.size() == 1 ? " problem found\n" : " problems found\n")),
              std::string::npos)
        << out;
  }
}

// Only substrings are checked, so the rest of the text can be reworded freely.
TEST(Usage, NamesTheFixedPlaces) {
  const std::string text = usageText();
  for (const char* want : {"-check", "-version", "/var/agentx/master", "/var/run/postgresql",
                           "fieldbook", "standard error"})
    EXPECT_NE(text.find(want), std::string::npos) << want;
}

}  // namespace
}  // namespace mibhost
