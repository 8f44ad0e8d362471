/*
 * Runs a throwaway ActiveMQ broker for tests. The constructor copies the installed instance's
 * log4j2.properties and activemq.xml into a per-port folder under scratch(), rewrites the XML by
 * plain text substitution, and then calls start(). start() launches the JVM as a Process and
 * blocks until the STOMP port, and the TLS port when one is configured, accepts connections.
 * kill(), pause() and resume() act on that one Process held in java_. send() pushes messages
 * through a generated python3 stomp script, while makeTestPki and countDelivery are standalone
 * helpers for TLS material and for tallying arrivals.
 */
#include "tests/harness/activemq.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/harness/sandbox.h"

namespace harness {
namespace {

// Replaces only the first occurrence of `from`. When `from` is absent it records a non-fatal test
// failure naming the text and returns `s` unchanged.
std::string replaceOnce(std::string s, const std::string& from, const std::string& to) {
  auto pos = s.find(from);
  EXPECT_NE(pos, std::string::npos) << "not in activemq.xml: " << from;
  if (pos != std::string::npos) s.replace(pos, from.size(), to);
  return s;
}

}  // namespace

// A successful connect is the whole test; the probe socket is closed at once and nothing is sent
// on it.
bool portAccepts(int port) {
  int fd = connectLoopback(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// Both CAs and the broker key are P-256 EC keys valid for two days. The broker certificate is
// signed by test-ca alone and names localhost as its only SAN. It is bundled with test-ca into a
// PKCS12 file, which keytool converts into the JKS that is returned. set -e stops the script at
// the first failing command, and mustSh then reports it.
TestPki makeTestPki(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  mustSh("cd " + dir.string() + R"( && set -e
# EC keys: made at once, and without rows of progress dots in the test's output.
key="-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
ca() { openssl req -x509 $key -keyout $1.key -out $1.pem -days 2 -subj "/CN=$1"; }
ca test-ca; ca other-ca
openssl req $key -keyout broker.key -out broker.csr -subj /CN=broker
printf 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n' >broker.ext
openssl x509 -req -in broker.csr -CA test-ca.pem -CAkey test-ca.key -CAcreateserial \
  -days 2 -extfile broker.ext -out broker.pem
openssl pkcs12 -export -in broker.pem -inkey broker.key -certfile test-ca.pem -name broker \
  -passout pass:changeit -out broker.p12
keytool -importkeystore -noprompt -srckeystore broker.p12 -srcstoretype PKCS12 \
  -srcstorepass changeit -destkeystore broker.jks -deststoretype JKS -deststorepass changeit
)");
  return {dir / "test-ca.pem", dir / "other-ca.pem", dir / "broker.jks", "changeit"};
}

ActiveMq::ActiveMq(ActiveMqOptions options) : opt_(std::move(options)) {
  // The folder is keyed by the STOMP port, so brokers on different ports get separate config and
  // data, while a broker made again on the same port overwrites the same files.
  base_ = scratch() / ("activemq-" + std::to_string(opt_.stompPort));
  std::filesystem::create_directories(base_ / "conf");
  const std::filesystem::path dist = "/etc/activemq/instances-available/main";
  std::filesystem::copy_file(dist / "log4j2.properties", base_ / "conf" / "log4j2.properties",
                             std::filesystem::copy_options::overwrite_existing);
  std::string xml = readFile(dist / "activemq.xml");
  // The shipped OpenWire connector line is replaced outright by the STOMP connector on stompPort.
  xml = replaceOnce(xml, R"(<transportConnector name="openwire" uri="tcp://127.0.0.1:61616"/>)",
                    R"(<transportConnector name="stomp" uri="stomp://127.0.0.1:)" +
                        std::to_string(opt_.stompPort) + R"("/>)");
  // Anchoring on the closing transportConnectors tag puts the TLS connector inside the list and
  // the sslContext element right after it.
  if (opt_.tls) {
    xml = replaceOnce(xml, "</transportConnectors>",
                      R"(<transportConnector name="stomp+ssl" uri="stomp+ssl://127.0.0.1:)" +
                          std::to_string(opt_.tls->port) + R"("/>
</transportConnectors>
<sslContext><sslContext keyStore="file:)" +
                          opt_.tls->keyStore.string() + R"(" keyStorePassword=")" +
                          opt_.tls->keyStorePassword + R"("/></sslContext>)");
  }
  // The useJmx attribute serves as the anchor for adding persistent="false" next to it.
  if (!opt_.persistent)
    xml = replaceOnce(xml, "useJmx=\"false\"", "useJmx=\"false\" persistent=\"false\"");
  // This step anchors on the same closing tag as the TLS step, so the plugins block comes right
  // after the connector list and ahead of any sslContext inserted earlier. The user joins the
  // groups users and admins.
  if (opt_.user) {
    xml = replaceOnce(xml, "</transportConnectors>",
                      "</transportConnectors>\n<plugins><simpleAuthenticationPlugin><users>"
                      "<authenticationUser username=\"" +
                          opt_.user->first + "\" password=\"" + opt_.user->second +
                          "\" groups=\"users,admins\"/>"
                          "</users></simpleAuthenticationPlugin></plugins>");
  }
  writeFile(base_ / "conf" / "activemq.xml", xml);
  // The assertions in start() only return from start(), so a broker that fails to start still
  // leaves a constructed object.
  start();
}

ActiveMq::~ActiveMq() {
  if (java_) resume();  // a stopped process ignores SIGKILL until continued
  // Destroying the Process sends SIGKILL and reaps the JVM.
  java_.reset();
}

void ActiveMq::start() {
  std::string b = base_.string();
  // The base, conf, data and classpath properties all point into base_, so the instance reads the
  // rewritten activemq.xml and keeps its data there. The binaries come from /usr/share/activemq.
  java_ = std::make_unique<Process>(
      std::vector<std::string>{
          "java", "-Xmx" + opt_.heap, "-XX:+UseSerialGC", "-XX:TieredStopAtLevel=1",
          "-Dactivemq.home=/usr/share/activemq", "-Dactivemq.base=" + b,
          "-Dactivemq.conf=" + b + "/conf", "-Dactivemq.data=" + b + "/data",
          "-Dactivemq.classpath=" + b + "/conf", "-jar", "/usr/share/activemq/bin/activemq.jar",
          "start", "xbean:file:" + b + "/conf/activemq.xml"},
      ProcessOptions{.stdoutFile = base_ / "out.log", .stderrFile = base_ / "err.log"});
  // The predicate also ends the wait when the JVM exits, so a broker that dies on bad
  // configuration fails within one poll instead of after 60 seconds. The assertion then tells the
  // two outcomes apart.
  bool up = waitUntil([&] { return portAccepts(opt_.stompPort) || !java_->running(); }, 60s);
  ASSERT_TRUE(up && java_->running()) << "ActiveMQ did not start:\n"
                                      << readFile(base_ / "out.log") << readFile(base_ / "err.log");
  if (opt_.tls) {
    bool tlsUp = waitUntil([&] { return portAccepts(opt_.tls->port) || !java_->running(); }, 30s);
    ASSERT_TRUE(tlsUp && java_->running()) << "ActiveMQ's TLS connector did not start:\n"
                                           << readFile(base_ / "out.log");
  }
}

// Resetting java_ kills and reaps the JVM. The port then gets up to 10 seconds to stop accepting,
// and the wait's result is ignored. Calling start() afterwards launches a new JVM on the same
// folder.
void ActiveMq::kill() {
  java_.reset();
  waitUntil([&] { return !portAccepts(opt_.stompPort); }, 10s);
}

void ActiveMq::pause() {
  java_->signal(SIGSTOP);
}
void ActiveMq::resume() {
  java_->signal(SIGCONT);
}

void ActiveMq::send(const std::string& queue, const std::vector<std::string>& bodies) {
  // serial is shared by every ActiveMq object, so each call gets a fresh outbox-N folder and
  // script.
  static int serial = 0;
  auto dir = base_ / ("outbox-" + std::to_string(serial++));
  std::filesystem::create_directories(dir);
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    std::string name = std::to_string(i);
    // Names are zero-padded to eight digits so that the script's lexical sort keeps index order:
    // body 12 becomes 00000012 and sorts after 00000002. std::min keeps the pad count from
    // wrapping on longer names.
    writeFile(dir / (std::string(8 - std::min<std::size_t>(8, name.size()), '0') + name),
              bodies[i]);
  }
  // With no user configured, login is empty and the script calls c.connect(wait=True).
  std::string login = opt_.user ? "'" + opt_.user->first + "', '" + opt_.user->second + "'" : "";
  // The script sits beside its outbox as outbox-N.py and sends each file's bytes in sorted-name
  // order.
  writeFile(dir.string() + ".py",
            "import os, stomp\n"
            "c = stomp.Connection([('127.0.0.1', " +
                std::to_string(opt_.stompPort) +
                ")])\n"
                "c.connect(" +
                login + (login.empty() ? "" : ", ") +
                "wait=True)\n"
                "d = '" +
                dir.string() +
                "'\n"
                "for n in sorted(os.listdir(d)):\n"
                "    with open(os.path.join(d, n), 'rb') as f:\n"
                "        c.send('" +
                queue +
                "', f.read())\n"
                "c.disconnect(receipt='done')\n");
  mustSh("/usr/bin/python3 " + dir.string() + ".py");
}

// Each entry of `sent` is looked up on its own, and received bodies that were never sent are
// ignored. For example, sent {x, y} with received {x, x, x} gives missing 1 and extra 2.
Delivery countDelivery(const std::vector<std::string>& sent,
                       const std::multiset<std::string>& received) {
  Delivery d;
  for (const auto& body : sent) {
    const std::size_t copies = received.count(body);
    if (copies == 0) ++d.missing;
    if (copies > 1) d.extra += copies - 1;
  }
  return d;
}

}  // namespace harness
