#include "tests/harness/pg_server.h"

#include <gtest/gtest.h>

#include "tests/harness/process.h"
#include "tests/harness/sandbox.h"

namespace harness {
namespace {

constexpr const char* kBin = "/usr/lib/postgresql/15/bin";

std::string quoteSh(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

PgServer::PgServer(PgOptions options) : opt_(std::move(options)) {
  static int serial = 0;
  data_ = scratch() / ("pg" + std::to_string(opt_.port) + "-" + std::to_string(serial++));
  mustSh("mkdir -p " + data_.string() + " " + opt_.socketDir + " && chown postgres: " +
         data_.string() + " " + opt_.socketDir);
  mustSh("runuser -u postgres -- " + std::string(kBin) + "/initdb -D " + data_.string() +
         " -A trust -U postgres --no-sync >/dev/null");
  writeFile(data_ / "pg_hba.conf",
            "local all all trust\n"
            "host all ferry 0.0.0.0/0 scram-sha-256\n"
            "host all all 0.0.0.0/0 trust\n");
  std::string conf = readFile(data_ / "postgresql.conf");
  conf += "\nfsync = off\nsynchronous_commit = off\nfull_page_writes = off\n";
  writeFile(data_ / "postgresql.conf", conf);
  start();
  psql("postgres", "CREATE ROLE ferry LOGIN SUPERUSER PASSWORD " + [] {
    std::string q = "'";
    for (const char* c = kFerryPassword; *c; ++c) q += *c == '\'' ? "''" : std::string(1, *c);
    return q + "'";
  }() + "; CREATE ROLE plain LOGIN SUPERUSER;");
}

PgServer::~PgServer() {
  if (running_) sh("runuser -u postgres -- " + std::string(kBin) + "/pg_ctl -D " +
                   data_.string() + " -m immediate stop");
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
  auto r = sh("psql -X -q -At -v ON_ERROR_STOP=1 -h " + opt_.socketDir + " -p " +
              std::to_string(opt_.port) + " -U postgres -d " + db + " -c " + quoteSh(sql));
  EXPECT_EQ(r.status, 0) << sql << "\n" << r.output;
  if (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
  return r.output;
}

void PgServer::createDatabase(const std::string& name) {
  psql("postgres", "CREATE DATABASE \"" + name + "\"");
}

}  // namespace harness
