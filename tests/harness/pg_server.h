// A throwaway PostgreSQL 15 cluster inside the sandbox, run as the `postgres` user.
//
// Logins: "ferry" with the password kFerryPassword (checked with scram-sha-256 over TCP)
// and "plain" without one (trusted); both are superusers. Local socket logins are trusted.
#pragma once

#include <filesystem>
#include <string>

namespace harness {

// Holds a blank and a quote, so it also shows that logins pass such values intact.
inline constexpr const char* kFerryPassword = "pa ss'word";

struct PgOptions {
  std::string listen = "127.0.0.1";  // listen_addresses, may be a list
  int port = 5432;
  std::string socketDir = "/var/run/postgresql";
};

class PgServer {
 public:
  // Creates the cluster in a fresh folder under the scratch folder and starts it.
  explicit PgServer(PgOptions options = {});
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  void start();
  // mode: "fast" (sessions are told), or "immediate" (as if the server died).
  void stop(const std::string& mode = "fast");

  // Runs SQL through psql over the socket as the superuser; returns unaligned output.
  std::string psql(const std::string& db, const std::string& sql);
  void createDatabase(const std::string& name);

  int port() const { return opt_.port; }
  const std::filesystem::path& dataDir() const { return data_; }

 private:
  PgOptions opt_;
  std::filesystem::path data_;
  bool running_ = false;
};

}  // namespace harness
