// A throwaway ActiveMQ 5.17 broker inside the sandbox with only a STOMP connector on
// 127.0.0.1, its configuration and data under the scenario's scratch folder.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/harness/process.h"

namespace harness {

struct ActiveMqOptions {
  int stompPort = 61613;
  std::string heap = "256m";
  // Keep messages in a KahaDB store under the scratch folder (needed for large backlogs).
  bool persistent = false;
  // When set, STOMP logins must match these.
  std::optional<std::pair<std::string, std::string>> user;
  // When set, a second STOMP connector speaks TLS (stomp+ssl://127.0.0.1:port) with the
  // broker's key and certificate from a Java keystore.
  struct TlsConnector {
    int port = 61614;
    std::filesystem::path keyStore;  // JKS or PKCS12
    std::string keyStorePassword;
  };
  std::optional<TlsConnector> tls;
};

class ActiveMq {
 public:
  // Writes the broker's configuration and starts it (see start()).
  explicit ActiveMq(ActiveMqOptions options = {});
  ~ActiveMq();
  ActiveMq(const ActiveMq&) = delete;
  ActiveMq& operator=(const ActiveMq&) = delete;

  // Starts the JVM and waits until the STOMP port accepts connections (a few seconds).
  void start();
  // Kills the broker at once, as a crash would.
  void kill();
  // SIGSTOP and SIGCONT: a broker that stops answering without closing its sockets.
  void pause();
  void resume();

  int port() const { return opt_.stompPort; }
  const std::filesystem::path& base() const { return base_; }

  // Sends each body to `queue` with python3-stomp, in order (login as configured).
  void send(const std::string& queue, const std::vector<std::string>& bodies);

 private:
  ActiveMqOptions opt_;
  std::filesystem::path base_;
  std::unique_ptr<Process> java_;
};

// A test CA with a broker certificate for the name localhost (and no other name) in a Java
// keystore for ActiveMQ's TLS connector, and a second CA that has signed nothing of the
// broker's. Made in `dir` with openssl and keytool.
struct TestPki {
  std::filesystem::path caFile;       // PEM
  std::filesystem::path otherCaFile;  // PEM
  std::filesystem::path keyStore;     // JKS
  std::string keyStorePassword;
};
TestPki makeTestPki(const std::filesystem::path& dir);

// What became of bodies sent through a broker, from the bodies found at the far end: how many
// never arrived, and how many copies arrived beyond the first (a body found three times
// counts two).
struct Delivery {
  std::size_t missing = 0;
  std::size_t extra = 0;
};
Delivery countDelivery(const std::vector<std::string>& sent,
                       const std::multiset<std::string>& received);

// True once something accepts TCP connections on 127.0.0.1:port.
bool portAccepts(int port);

}  // namespace harness
