/*
 * Runs a throwaway PostgreSQL 15 server. Each PgServer copies a shared, prebuilt cluster template
 * into its own scratch folder and starts it with pg_ctl as the postgres user. running_ tells the
 * destructor whether an immediate stop is needed. clusterTemplate builds the template once per
 * server version under a file lock. quoteSh single-quotes option strings and SQL before they pass
 * through the shell.
 */
#include "tests/harness/pg_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "tests/harness/process.h"
#include "tests/harness/sandbox.h"

namespace harness {
namespace {

constexpr const char* kBin = "/usr/lib/postgresql/15/bin";

// Each ' closes the quote, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string quoteSh(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A fresh cluster with the suite's settings and roles, made in `dir` and shut down.
void makeCluster(const std::filesystem::path& dir, const PgOptions& opt) {
  mustSh("mkdir -p " + dir.string() + " " + opt.socketDir + " && chown postgres: " + dir.string() +
         " " + opt.socketDir);
  mustSh("runuser -u postgres -- " + std::string(kBin) + "/initdb -D " + dir.string() +
         " -A trust -U postgres --no-sync >/dev/null");
  // Rules match from the top. Socket logins are trusted, ferry over TCP must give its scram
  // password, and every other TCP login is trusted. The first line is also what lets the setup
  // psql below connect without a password.
  writeFile(dir / "pg_hba.conf",
            "local all all trust\n"
            "host all ferry 0.0.0.0/0 scram-sha-256\n"
            "host all all 0.0.0.0/0 trust\n");
  std::string conf = readFile(dir / "postgresql.conf");
  // These settings give up crash durability, which a throwaway cluster does not need.
  conf += "\nfsync = off\nsynchronous_commit = off\nfull_page_writes = off\n";
  writeFile(dir / "postgresql.conf", conf);
  std::string pgCtl = "runuser -u postgres -- " + std::string(kBin) + "/pg_ctl -D " + dir.string();
  // listen_addresses='' leaves the template server reachable only through the socket in socketDir.
  mustSh(pgCtl + " -w -l " + (dir / "template.log").string() + " -o " +
         quoteSh("-p " + std::to_string(opt.port) + " -k " + opt.socketDir +
                 " -c listen_addresses=''") +
         " start");
  // Quotes are doubled for SQL, so pa ss'word becomes 'pa ss''word. The closing quote is added in
  // the statement below, and the whole statement is then wrapped again by quoteSh for the shell.
  std::string password = "'";
  for (const char* c = kFerryPassword; *c; ++c) password += *c == '\'' ? "''" : std::string(1, *c);
  mustSh("psql -X -q -v ON_ERROR_STOP=1 -h " + opt.socketDir + " -p " + std::to_string(opt.port) +
         " -U postgres -d postgres -c " +
         quoteSh("CREATE ROLE ferry LOGIN SUPERUSER PASSWORD " + password +
                 "'; CREATE ROLE plain LOGIN SUPERUSER;"));
  // The log is removed so that copies of the template do not carry it.
  mustSh(pgCtl + " -w -m fast stop >/dev/null && rm -f " + (dir / "template.log").string());
}

// initdb and a first start cost about two seconds of CPU per cluster, so the scenarios of
// a build share one cluster, made once under a lock and kept in the build tree (keyed by
// the server's version), and each scenario starts from a copy of it.
std::filesystem::path clusterTemplate(const PgOptions& opt) {
  std::filesystem::path cache = HARNESS_CACHE_DIR;
  // The version text is filtered to digits and dots so it can be used in a folder name.
  std::string version =
      mustSh(std::string(kBin) + "/postgres --version | cut -d' ' -f3 | tr -cd '0-9.'");
  std::filesystem::path dir = cache / ("pg-cluster-" + version);
  std::filesystem::create_directories(cache);
  int lock = ::open((cache / "pg-cluster.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  EXPECT_GE(lock, 0) << "cannot open the cluster lock in " << cache;
  // The exclusive lock is held across the existence check and the build, so a waiting process
  // finds PG_VERSION afterwards and skips the build.
  if (lock >= 0) ::flock(lock, LOCK_EX);
  // The cluster is built in scratch and copied to a .new sibling, then renamed into place, so
  // PG_VERSION under the final name only appears once the copy is complete.
  if (!std::filesystem::exists(dir / "PG_VERSION")) {
    std::filesystem::path work = scratch() / "pg-cluster";
    makeCluster(work, opt);
    mustSh("rm -rf " + dir.string() + ".new && cp -a " + work.string() + " " + dir.string() +
           ".new && mv " + dir.string() + ".new " + dir.string() + " && rm -rf " + work.string());
  }
  // Closing the descriptor releases the flock.
  if (lock >= 0) ::close(lock);
  return dir;
}

}  // namespace

PgServer::PgServer(PgOptions options) : opt_(std::move(options)) {
  static int serial = 0;
  // The static serial keeps folders apart when servers share a port, as in pg5432-0 and then
  // pg5432-1.
  data_ = scratch() / ("pg" + std::to_string(opt_.port) + "-" + std::to_string(serial++));
  mustSh("mkdir -p " + opt_.socketDir + " && chown postgres: " + opt_.socketDir + " && cp -a " +
         clusterTemplate(opt_).string() + " " + data_.string());
  start();
}

PgServer::~PgServer() {
  // sh is used rather than mustSh, so teardown adds no test failure.
  if (running_)
    sh("runuser -u postgres -- " + std::string(kBin) + "/pg_ctl -D " + data_.string() +
       " -m immediate stop");
}

void PgServer::start() {
  std::string opts = "-p " + std::to_string(opt_.port) + " -k " + opt_.socketDir +
                     " -c listen_addresses=" + opt_.listen;
  mustSh("runuser -u postgres -- " + std::string(kBin) + "/pg_ctl -D " + data_.string() +
         " -w -l " + (data_ / "server.log").string() + " -o " + quoteSh(opts) + " start");
  running_ = true;
}

void PgServer::stop(const std::string& mode) {
  mustSh("runuser -u postgres -- " + std::string(kBin) + "/pg_ctl -D " + data_.string() +
         " -w -m " + mode + " stop");
  running_ = false;
}

std::string PgServer::psql(const std::string& db, const std::string& sql) {
  // -At gives unaligned, tuples-only output, and one trailing newline is dropped, so SELECT 1
  // returns "1". Multi-row output keeps its inner newlines.
  auto r = sh("psql -X -q -At -v ON_ERROR_STOP=1 -h " + opt_.socketDir + " -p " +
              std::to_string(opt_.port) + " -U postgres -d " + db + " -c " + quoteSh(sql));
  EXPECT_EQ(r.status, 0) << sql << "\n" << r.output;
  if (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
  return r.output;
}

void PgServer::createDatabase(const std::string& name) {
  // The double quotes keep the name's case and allow any characters except a double quote.
  psql("postgres", "CREATE DATABASE \"" + name + "\"");
}

}  // namespace harness
