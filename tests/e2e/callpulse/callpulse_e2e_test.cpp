// callpulse against a scripted event socket and real WebSocket clients (python3-websockets),
// each scenario in its own sandbox, where ports 8021 and 9090 are free.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <map>
#include <optional>
#include <thread>

#include "tests/harness/inbound_drop.h"
#include "tests/harness/notify_socket.h"
#include "tests/harness/process.h"
#include "tests/harness/sandbox.h"

namespace {

using namespace harness;
namespace fs = std::filesystem;

// Debian's interpreter, which has python3-websockets (another python3 may come first).
constexpr const char* kPython = "/usr/bin/python3";
const fs::path kLogFile = "/var/log/tesselware/softswitch/callpulse/callpulse.log";
constexpr const char* kTokenA = "tokA-9f1c";  // may follow 1001
constexpr const char* kTokenB = "tokB-77e0";  // may follow 1002

// A JSON string whose characters are the bytes of `s` (the peer sends them as Latin-1).
std::string latin1Json(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// A softswitch event in the plain format: a header block announcing a body that holds the
// event's own headers.
std::string eventFrame(const std::map<std::string, std::string>& headers) {
  std::string body;
  for (const auto& [k, v] : headers) body += k + ": " + v + "\n";
  body += "\n";
  return "Content-Length: " + std::to_string(body.size()) + "\nContent-Type: text/event-plain\n\n" +
         body;
}

std::string bridge(const std::string& ext, const std::string& peer,
                   const char* event = "CHANNEL_BRIDGE") {
  return eventFrame({{"Event-Name", event},
                     {"Caller-Caller-ID-Number", ext},
                     {"variable_effective_callee_id_number", peer}});
}

std::string message(const std::string& state, const std::string& ext, const std::string& peer) {
  return R"({"event":"call_state","state":")" + state + R"(","extension":")" + ext +
         R"(","peer_number":")" + peer + R"(","direction":"OUTBOUND"})";
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (auto lf = text.find('\n'); lf != std::string::npos; lf = text.find('\n', start)) {
    out.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return out;
}

// Connects to 127.0.0.1:9090 and sends `request`; returns every byte that comes back until
// the server closes or has been quiet for `quiet`.
std::string rawExchange(const std::string& request,
                        std::chrono::milliseconds quiet = std::chrono::milliseconds(500)) {
  int fd = connectLoopback(9090);
  std::string got;
  if (fd >= 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
    pollfd p{fd, POLLIN, 0};
    char buf[4096];
    while (::poll(&p, 1, static_cast<int>(quiet.count())) > 0) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  if (fd >= 0) ::close(fd);
  return got;
}

// A connected raw socket to 127.0.0.1:9090 (-1 on failure).
int connectWs() {
  return connectLoopback(9090);
}

// Sends an upgrade for `ext` with `token` and reads up to the end of the answer's head.
bool upgradeRaw(int fd, const std::string& ext, const std::string& token) {
  std::string req = "GET /telephony?ext=" + ext +
                    " HTTP/1.1\r\nHost: 127.0.0.1:9090\r\nUpgrade: websocket\r\n"
                    "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: bearer-" +
                    token + "\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) return false;
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) head += c;
  return head.starts_with("HTTP/1.1 101");
}

struct HttpAnswer {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;  // as long as Content-Length says
};

// Cuts a stream of HTTP answers apart by their Content-Length; `noBody` for answers to HEAD.
std::vector<HttpAnswer> splitAnswers(std::string stream, std::vector<bool> noBody = {}) {
  std::vector<HttpAnswer> out;
  while (!stream.empty()) {
    auto end = stream.find("\r\n\r\n");
    if (end == std::string::npos) break;
    HttpAnswer a;
    a.head = stream.substr(0, end + 2);
    a.status = std::atoi(a.head.c_str() + 9);
    std::size_t len = 0;
    if (auto at = a.head.find("Content-Length: "); at != std::string::npos)
      len = std::strtoul(a.head.c_str() + at + 16, nullptr, 10);
    if (out.size() < noBody.size() && noBody[out.size()]) len = 0;
    a.body = stream.substr(end + 4, len);
    stream.erase(0, end + 4 + len);
    out.push_back(a);
  }
  return out;
}

// The start of a TLS ClientHello that announces 512 bytes and stops after 43.
std::string halfClientHello() {
  std::string hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  return hello + std::string(32, 'Z');
}

// How many of `fds` the server closes (end of stream or reset) within `within`; what it
// sends before is read and passed over.
std::size_t closedWithin(const std::vector<int>& fds, std::chrono::milliseconds within) {
  std::vector<bool> closed(fds.size(), false);
  std::size_t count = 0;
  const auto until = std::chrono::steady_clock::now() + within;
  while (count < fds.size() && std::chrono::steady_clock::now() < until) {
    std::vector<pollfd> polls;
    for (std::size_t i = 0; i < fds.size(); ++i)
      if (!closed[i]) polls.push_back({fds[i], POLLIN, 0});
    if (::poll(polls.data(), polls.size(), 50) <= 0) continue;
    for (const auto& p : polls) {
      if (p.revents == 0) continue;
      char buf[4096];
      ssize_t n = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) continue;
      auto i = static_cast<std::size_t>(std::ranges::find(fds, p.fd) - fds.begin());
      closed[i] = true;
      ++count;
    }
  }
  return count;
}

class CallpulseE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(batches_);
    std::string clients = "[";
    for (auto [token, ext] : {std::pair{kTokenA, "1001"}, std::pair{kTokenB, "1002"}}) {
      std::string line =
          mustSh(std::string("printf '%s\\n' ") + token + " | " + CALLPULSE_BIN + " -hash-token");
      line.pop_back();
      // Put the extension into the printed line's empty list.
      line.replace(line.find("[]"), 2, std::string("[\"") + ext + "\"]");
      clients += (clients.size() > 1 ? "," : "") + line;
    }
    writeFile(settings_, R"({"esl_password": "WaveTop", "clients": )" + clients + "]}");
  }

  // The scenarios log in with the sample's password, the scripted softswitch's default;
  // -check names it as a problem, so its cases put another one in first.
  void useOwnEslPassword() {
    std::string text = readFile(settings_);
    text.replace(text.find("WaveTop"), 7, "Tide-4417");
    writeFile(settings_, text);
  }

  void startPeer(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {kPython,           ESL_PEER,   "--batches",
                                     batches_.string(), "--report", "/mnt/peer.txt"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    peer_.emplace(argv, ProcessOptions{.stderrFile = "/mnt/peer.err"});
    ASSERT_TRUE(waitForText("/mnt/peer.txt", "listening", 10s));
  }

  void startCallpulse(std::vector<std::string> env = {}) {
    callpulse_.emplace(
        std::vector<std::string>{CALLPULSE_BIN, "-config", settings_.string()},
        ProcessOptions{
            .env = std::move(env), .stdoutFile = out_, .stderrFile = "/mnt/callpulse.err"});
    ASSERT_TRUE(waitForText(out_, "WebSocket listening on :9090", 10s)) << readFile(out_);
  }

  void waitEslConnected() {
    ASSERT_TRUE(waitForText(out_, "✅ ESL connected, waiting for events", 10s)) << readFile(out_);
  }

  // Starts a following client and waits until callpulse has filed it under `ext`.
  // `base` and `extra` (such as "--cafile" for wss://) change where and how it connects.
  fs::path follow(const std::string& ext, std::vector<std::string> protocols,
                  std::size_t connectedBefore, const std::string& base = "ws://127.0.0.1:9090",
                  const std::vector<std::string>& extra = {}) {
    fs::path out = "/mnt/client-" + std::to_string(clients_.size()) + ".txt";
    std::vector<std::string> argv = {kPython, WS_CLIENT, "follow", base + "/telephony?ext=" + ext,
                                     out.string()};
    for (auto& p : protocols) argv.insert(argv.end(), {"--protocol", p});
    argv.insert(argv.end(), extra.begin(), extra.end());
    clients_.emplace_back(argv, ProcessOptions{.stderrFile = out.string() + ".err"});
    EXPECT_TRUE(waitForText(out, "subprotocol", 10s)) << readFile(out.string() + ".err");
    EXPECT_TRUE(waitForText(out_, "WS connected: " + ext, 10s, connectedBefore + 1));
    return out;
  }

  // A client of 1001 that reads nothing once upgraded (until told to drain), then the
  // softswitch's connection: returns the client's output file.
  fs::path startStalledClient(const std::string& base, const std::string& protocol,
                              const std::vector<std::string>& extra = {}) {
    fs::path stalled = "/mnt/stalled.txt";
    std::vector<std::string> argv = {
        kPython,          WS_CLIENT,    "stall", base + "/telephony?ext=1001",
        stalled.string(), "--protocol", protocol};
    argv.insert(argv.end(), extra.begin(), extra.end());
    clients_.emplace_back(argv, ProcessOptions{.stderrFile = "/mnt/stalled.err"});
    EXPECT_TRUE(waitForText(stalled, "ready", 10s)) << readFile("/mnt/stalled.err");
    EXPECT_EQ(lines(readFile(stalled)).at(0), "HTTP/1.1 101 Switching Protocols");
    EXPECT_TRUE(waitForText(out_, "WS connected: 1001", 10s, 2));
    waitEslConnected();
    return stalled;
  }

  // Forty large messages for 1001, enough to fill a stalled client's receive window and then
  // our send buffer, then a small one.
  void sendBurstThatFillsAStalledClient() {
    std::string big(256 * 1024, '5');
    std::vector<std::string> frames;
    for (int i = 0; i < 40; ++i) frames.push_back(bridge("1001", big + std::to_string(i)));
    sendBatch(frames);
    sendBatch({bridge("1001", "after")});
  }

  void sendBatch(const std::vector<std::string>& segments, double pause = 0) {
    std::string json = "{\"pause\": " + std::to_string(pause) + ", \"segments\": [";
    for (std::size_t i = 0; i < segments.size(); ++i)
      json += (i ? "," : "") + latin1Json(segments[i]);
    json += "]}";
    char name[32];
    std::snprintf(name, sizeof name, "%03d.json", ++batch_);
    writeFile(batches_ / "tmp", json);
    fs::rename(batches_ / "tmp", batches_ / name);
    ASSERT_TRUE(waitForText("/mnt/peer.txt", std::string("sent ") + std::string(name, 3), 20s));
  }

  void enableMetrics() {
    std::string text = readFile(settings_);
    text.insert(1, R"("metrics_listen": "127.0.0.1:9464", )");
    writeFile(settings_, text);
  }

  // What Prometheus would read, fetched with curl.
  std::string scrape() { return mustSh("curl -sf http://127.0.0.1:9464/metrics"); }

  void closePeer() { writeFile(batches_ / "close", ""); }

  // A self-signed certificate for 127.0.0.1 named `cn`, as /mnt/tls/<name>.crt and a key
  // only its owner may read, /mnt/tls/<name>.key.
  static void makeCertificate(const std::string& name, const std::string& cn) {
    fs::create_directories("/mnt/tls");
    mustSh(
        "cd /mnt/tls && umask 077 && openssl req -x509 -newkey ec -pkeyopt "
        "ec_paramgen_curve:P-256 -nodes -days 2 -keyout " +
        name + ".key -out " + name + ".crt -subj /CN=" + cn +
        " -addext subjectAltName=IP:127.0.0.1 2>/dev/null");
  }

  // A certificate for 127.0.0.1 named `cn` with the key /mnt/tls/<key>.key, valid from
  // `start` to `end` (openssl ca dates, YYYYMMDDHHMMSSZ), as /mnt/tls/<name>.crt.
  static void makeDatedCertificate(const std::string& name, const std::string& cn,
                                   const std::string& key, const std::string& start,
                                   const std::string& end) {
    mustSh(
        "cd /mnt/tls && mkdir -p ca && touch ca/index.txt && (test -f ca/serial || echo 01 > "
        "ca/serial) && printf '[ca]\\ndefault_ca=d\\n[d]\\ndatabase=ca/index.txt\\n"
        "new_certs_dir=ca\\nserial=ca/serial\\ndefault_md=sha256\\npolicy=p\\n"
        "unique_subject=no\\n[p]\\ncommonName=supplied\\n' > ca.cnf && openssl req -new -key " +
        key + ".key -subj /CN=" + cn + " -out " + name +
        ".csr 2>/dev/null && openssl ca -batch -config ca.cnf -selfsign -keyfile " + key +
        ".key -in " + name + ".csr -startdate " + start + " -enddate " + end + " -out " + name +
        ".crt 2>/dev/null");
  }

  // Adds settings keys, as JSON text ("\"listen_address\": \"127.0.0.2:9090\"").
  void addSettings(const std::string& keys) {
    std::string text = readFile(settings_);
    text.insert(1, keys + ", ");
    writeFile(settings_, text);
  }

  std::optional<int> waitCallpulse() { return callpulse_->wait(15s); }

  const fs::path settings_ = "/mnt/settings.json";
  const fs::path batches_ = "/mnt/batches";
  const fs::path out_ = "/mnt/callpulse.out";
  int batch_ = 0;
  std::optional<Process> peer_;
  std::optional<Process> callpulse_;
  std::vector<Process> clients_;
};

TEST_F(CallpulseE2e, AdmissionChecksAndHandshake) {
  startPeer();
  startCallpulse();
  struct Case {
    std::string name, query, header;
    std::string want;  // status line and body
  };
  const std::string auth = "-H 'Sec-WebSocket-Protocol: bearer-" + std::string(kTokenA) + "'";
  const Case cases[] = {
      {"no ext", "", auth, "401\nmissing ext\n"},
      {"empty ext", "?ext=", auth, "401\nmissing ext\n"},
      {"no token", "?ext=1001", "", "401\nunauthorized\n"},
      {"wrong token", "?ext=1001", "-H 'Sec-WebSocket-Protocol: bearer-nope'",
       "401\nunauthorized\n"},
      {"other extension's token", "?ext=1002", auth, "401\nunauthorized\n"},
      {"two protocols", "?ext=1001",
       "-H 'Sec-WebSocket-Protocol: bearer-" + std::string(kTokenA) + ", chat'",
       "401\nunauthorized\n"},
      // Two lines are one list, as HTTP reads repeated lines.
      {"two protocol lines", "?ext=1001", auth + " -H 'Sec-WebSocket-Protocol: chat'",
       "401\nunauthorized\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = mustSh("curl -s -w '%{http_code}\\n' -o /mnt/body " + c.header +
                      " 'http://127.0.0.1:9090/telephony" + c.query + "'; cat /mnt/body");
    EXPECT_EQ(got, c.want);
  }
  EXPECT_EQ(mustSh("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:9090/other"), "404");
  // Both checks pass but it is no WebSocket handshake: the WebSocket server's own answer,
  // and nothing is logged.
  EXPECT_EQ(mustSh("curl -s -o /dev/null -w '%{http_code}' " + auth +
                   " 'http://127.0.0.1:9090/telephony?ext=1001'"),
            "400");

  // A real client is refused without a token, and accepted with one: the handshake answer
  // names the subprotocol it offered.
  fs::path refused = "/mnt/refused.txt";
  Process r({kPython, WS_CLIENT, "follow", "ws://127.0.0.1:9090/telephony?ext=1001",
             refused.string(), "--protocol", "bearer-wrong"});
  EXPECT_EQ(r.wait(10s), 0);
  EXPECT_EQ(readFile(refused), "refused 401\n");
  auto out = follow("1001", {std::string("bearer-") + kTokenA}, 0);
  EXPECT_EQ(lines(readFile(out))[0], std::string("subprotocol bearer-") + kTokenA);
  EXPECT_EQ(countOf(readFile(out_), "WS connected: 1001"), 1u);

  // Every refusal so far left one line naming the client and the reason; a flood of them
  // after that leaves nothing more (ten lines a minute at most).
  auto refusals = [&] {
    std::vector<std::string> got;
    for (auto& l : lines(readFile(out_)))
      if (auto at = l.find(": WS client refused: "); at != std::string::npos)
        got.push_back(l.substr(at + 2));
    return got;
  };
  auto logged = refusals();
  ASSERT_EQ(logged.size(), 8u) << readFile(out_);
  const char* reasons[] = {"missing ext",  "missing ext",  "unauthorized", "unauthorized",
                           "unauthorized", "unauthorized", "unauthorized", "unauthorized"};
  for (std::size_t i = 0; i < logged.size(); ++i) {
    EXPECT_TRUE(logged[i].starts_with("WS client refused: 127.0.0.1:")) << logged[i];
    EXPECT_TRUE(logged[i].ends_with(std::string(": ") + reasons[i])) << logged[i];
  }
  for (int i = 0; i < 30; ++i)
    EXPECT_EQ(mustSh("curl -s -o /dev/null -w '%{http_code}' -H 'Sec-WebSocket-Protocol: "
                     "bearer-scanner' 'http://127.0.0.1:9090/telephony?ext=1001'"),
              "401");
  EXPECT_EQ(refusals().size(), 10u);

  // No secret reaches the log, on standard output or in the file.
  closePeer();
  EXPECT_EQ(waitCallpulse(), 0);
  for (const fs::path& p : {out_, kLogFile}) {
    std::string text = readFile(p);
    EXPECT_EQ(text.find(kTokenA), std::string::npos) << p;
    EXPECT_EQ(text.find("WaveTop"), std::string::npos) << p;
    EXPECT_EQ(text.find("nope"), std::string::npos) << p;
    EXPECT_EQ(text.find("scanner"), std::string::npos) << p;
  }
}

// What clients, proxies and load balancers send besides well-formed upgrades, on raw
// sockets; the upgrades themselves must name the answer key of RFC 6455's example.
TEST_F(CallpulseE2e, HttpAnswers) {
  startPeer();
  startCallpulse();
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  auto upgrade = [&](const std::string& target, const std::string& keyLine,
                     const std::string& version = "13") {
    return "GET " + target +
           " HTTP/1.1\r\nHost: 127.0.0.1:9090\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
           keyLine + "Sec-WebSocket-Version: " + version + "\r\nSec-WebSocket-Protocol: bearer-" +
           kTokenA + "\r\n\r\n";
  };
  struct Want {
    int status;
    std::string body;  // exact; "*" when any
  };
  struct Case {
    std::string name;
    std::string request;
    std::vector<Want> want;      // one per answer, in order
    std::vector<bool> noBody{};  // answers to HEAD
    bool closes = false;         // the server closes after the last answer
  };
  const Case cases[] = {
      {"header fields over 8 KiB",
       "GET /telephony?ext=1001 HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(9000, 'a') +
           "\r\n\r\n",
       {{431, "*"}},
       {},
       true},
      {"HEAD has no body, and the next answer on the connection is whole",
       "HEAD /telephony HTTP/1.1\r\nHost: x\r\n\r\nGET /telephony HTTP/1.1\r\nHost: x\r\n\r\n",
       {{401, ""}, {401, "missing ext\n"}},
       {true}},
      {"HEAD of another path", "HEAD /other HTTP/1.1\r\nHost: x\r\n\r\n", {{404, ""}}, {true}},
      {"401 bodies as they were",
       "GET /telephony?ext= HTTP/1.1\r\nHost: x\r\n\r\n"
       "GET /telephony?ext=1001 HTTP/1.1\r\nHost: x\r\nSec-WebSocket-Protocol: bearer-x\r\n\r\n",
       {{401, "missing ext\n"}, {401, "unauthorized\n"}}},
      {"key of 15 bytes",
       upgrade("/telephony?ext=1001", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25j\r\n"),
       {{400, "*"}},
       {},
       true},
      {"key not Base64",
       upgrade("/telephony?ext=1001", "Sec-WebSocket-Key: not-a-key-at-all-xxxxx==\r\n"),
       {{400, "*"}},
       {},
       true},
      {"no key", upgrade("/telephony?ext=1001", ""), {{400, "*"}}, {}, true},
      {"version 8", upgrade("/telephony?ext=1001", key, "8"), {{426, "*"}}, {}, true},
      {"not HTTP", "HELLO\r\n\r\n", {{400, "*"}}, {}, true},
      {"TLS hello",
       std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11),
       {{400, "*"}},
       {},
       true},
      {"other path", "GET /other HTTP/1.1\r\nHost: x\r\n\r\n", {{404, "404 page not found\n"}}},
      {"percent-encoded path", upgrade("/%74elephony?ext=1001", key), {{101, ""}}},
      {"absolute-form target",
       upgrade("http://127.0.0.1:9090/telephony?ext=1001", key),
       {{101, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string stream = rawExchange(c.request);
    auto answers = splitAnswers(stream, c.noBody);
    ASSERT_EQ(answers.size(), c.want.size()) << stream.substr(0, 400);
    for (std::size_t i = 0; i < answers.size(); ++i) {
      EXPECT_EQ(answers[i].status, c.want[i].status) << answers[i].head;
      if (c.want[i].body != "*") {
        EXPECT_EQ(answers[i].body, c.want[i].body);
      }
      if (c.want[i].status == 101) {
        EXPECT_NE(answers[i].head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"),
                  std::string::npos)
            << answers[i].head;
      }
      if (c.want[i].status == 426) {
        EXPECT_NE(answers[i].head.find("Sec-WebSocket-Version: 13\r\n"), std::string::npos);
      }
    }
    if (c.closes) {
      EXPECT_NE(answers.back().head.find("Connection: close\r\n"), std::string::npos);
    }
  }
  EXPECT_EQ(countOf(readFile(out_), "WS connected: 1001"), 2u);  // the two upgrades only
  EXPECT_TRUE(callpulse_->running());

  // Every descriptor callpulse opens itself (sockets, the I/O context's, the log file) is
  // close-on-exec; what the test runner leaked into it is not ours to judge.
  auto keep = rawExchange(upgrade("/telephony?ext=1001", key), std::chrono::milliseconds(100));
  ASSERT_TRUE(keep.starts_with("HTTP/1.1 101")) << keep;
  std::size_t checked = 0;
  for (const auto& e :
       fs::directory_iterator("/proc/" + std::to_string(callpulse_->pid()) + "/fdinfo")) {
    int fd = std::atoi(e.path().filename().c_str());
    std::error_code ec;
    std::string target =
        fs::read_symlink(e.path().parent_path().parent_path() / "fd" / e.path().filename(), ec);
    if (!target.starts_with("socket:") && !target.starts_with("anon_inode:") && target != kLogFile)
      continue;
    std::string info = readFile(e.path());
    auto at = info.find("flags:");
    if (at == std::string::npos) continue;  // closed meanwhile
    unsigned long flags = std::strtoul(info.c_str() + at + 6, nullptr, 8);
    EXPECT_TRUE(flags & O_CLOEXEC) << "descriptor " << fd << " (" << target << "): " << info;
    ++checked;
  }
  EXPECT_GE(checked, 4u);  // at least the listener, a client, the event socket and the log file
  closePeer();
  EXPECT_EQ(waitCallpulse(), 0);
}

// With a few hundred clients on one extension and thousands of events queued, a new
// client's handshake and its ping are answered at once, not after the backlog.
TEST_F(CallpulseE2e, HandshakesAndPingsAreAnsweredDuringABurst) {
  startPeer();
  startCallpulse();
  constexpr int kFollowers = 200, kEvents = 40000, kTries = 40;
  std::vector<int> followers;
  for (int i = 0; i < kFollowers; ++i) {
    int fd = connectWs();
    ASSERT_TRUE(fd >= 0 && upgradeRaw(fd, "1001", kTokenA));
    followers.push_back(fd);
  }
  waitEslConnected();

  // The followers read and drop everything on one thread, counting bytes.
  std::atomic<std::uint64_t> received = 0;
  std::atomic<bool> stop = false;
  std::thread reading([&] {
    std::vector<pollfd> polls;
    for (int fd : followers) polls.push_back({fd, POLLIN, 0});
    std::vector<char> buf(1 << 16);
    while (!stop) {
      if (::poll(polls.data(), polls.size(), 100) <= 0) continue;
      for (auto& p : polls) {
        if (!(p.revents & POLLIN)) continue;
        ssize_t n = ::recv(p.fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0) received += static_cast<std::uint64_t>(n);
      }
    }
  });

  std::string frames;
  for (int i = 0; i < kEvents; ++i) frames += bridge("1001", "555" + std::to_string(i));
  std::string json = "{\"pause\": 0, \"segments\": [" + latin1Json(frames) + "]}";
  writeFile(batches_ / "tmp", json);
  fs::rename(batches_ / "tmp", batches_ / "001.json");
  ASSERT_TRUE(waitUntil([&] { return received > 0; }, 20s));

  using Clock = std::chrono::steady_clock;
  std::vector<double> handshakeMs, pingMs;
  std::uint64_t before = received;
  for (int i = 0; i < kTries; ++i) {
    auto t0 = Clock::now();
    int fd = connectWs();
    ASSERT_TRUE(fd >= 0 && upgradeRaw(fd, "1002", kTokenB));
    auto t1 = Clock::now();
    // A masked ping with a 2-byte payload; the answer is a pong echoing it.
    const char ping[] = {'\x89', '\x82', 1, 2, 3, 4, 'o' ^ 1, 'k' ^ 2};
    ASSERT_EQ(::send(fd, ping, sizeof ping, MSG_NOSIGNAL), ssize_t(sizeof ping));
    char pong[4] = {};
    std::size_t have = 0;
    while (have < sizeof pong) {
      ssize_t n = ::recv(fd, pong + have, sizeof pong - have, 0);
      ASSERT_GT(n, 0);
      have += static_cast<std::size_t>(n);
    }
    auto t2 = Clock::now();
    EXPECT_EQ(std::string(pong, 4), "\x8a\x02ok");
    ::close(fd);
    handshakeMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    pingMs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    std::this_thread::sleep_for(10ms);
  }
  std::uint64_t during = received - before;
  // The burst went on the whole time: the followers were still receiving at the end.
  std::uint64_t atEnd = received;
  std::this_thread::sleep_for(200ms);
  EXPECT_GT(during, 0u);
  EXPECT_GT(received.load(), atEnd) << "the burst ended before the measurement did";

  auto p99 = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * 99 / 100)];
  };
  // The benchmark holds them to 100 ms on a quiet machine. Here, beside compiles and seven
  // other scenarios on two cores, the bound catches a relay that leaves handshakes and pings
  // waiting for the burst (seconds, as when the writers starved them).
  EXPECT_LT(p99(handshakeMs), 500.0);
  EXPECT_LT(p99(pingMs), 500.0);
  std::printf("handshake p99 %.2f ms, ping p99 %.2f ms over %d tries during the burst\n",
              p99(handshakeMs), p99(pingMs), kTries);
  stop = true;
  reading.join();
  for (int fd : followers) ::close(fd);
  closePeer();
  EXPECT_EQ(waitCallpulse(), 0);
}

TEST_F(CallpulseE2e, FansOutEventsByExtensionAndExitsWhenThePeerCloses) {
  startPeer();
  startCallpulse();
  auto a1 = follow("1001", {std::string("bearer-") + kTokenA}, 0);
  auto a2 = follow("1001", {std::string("bearer-") + kTokenA}, 1);
  auto b = follow("1002", {std::string("bearer-") + kTokenB}, 0);
  waitEslConnected();
  EXPECT_EQ(readFile("/mnt/peer.txt"), "listening\nlogin ok\nsubscription ok\n");

  std::string split = eventFrame({{"Event-Name", "CHANNEL_UNBRIDGE"},
                                  {"Caller-Caller-ID-Number", "1001"},
                                  {"Caller-Callee-ID-Number", "5550101"}});
  std::string quoted = bridge("1001", "<\"x\" & \xff>");
  sendBatch({bridge("1001", "5550100"),
             // hang-up, other letter case, no extension: nothing for anyone
             bridge("1001", "9", "CHANNEL_HANGUP_COMPLETE"), bridge("1001", "9", "channel_bridge"),
             eventFrame({{"Event-Name", "CHANNEL_BRIDGE"}, {"Caller-Callee-ID-Number", "9"}}),
             // a frame without a body, its headers in the header block
             "Event-Name: CHANNEL_BRIDGE\nCaller-Caller-ID-Number: 1001\n"
             "Caller-Callee-ID-Number: 5550102\n\n",
             quoted});
  // A body cut into several TCP segments, the cuts inside lines.
  sendBatch({split.substr(0, 20), split.substr(20, 45), split.substr(65, 30), split.substr(95)},
            0.2);
  sendBatch({bridge("1002", "7")});

  std::vector<std::string> want = {
      std::string("subprotocol bearer-") + kTokenA,
      message("BRIDGED", "1001", "5550100"),
      message("BRIDGED", "1001", "5550102"),
      message("BRIDGED", "1001", R"(\u003c\"x\" \u0026 \ufffd\u003e)"),
      message("DISCONNECTED", "1001", "5550101"),
  };
  for (const auto& f : {a1, a2}) {
    SCOPED_TRACE(f);
    ASSERT_TRUE(waitForText(f, "5550101", 10s));
    EXPECT_EQ(lines(readFile(f)), want);
  }
  ASSERT_TRUE(waitForText(b, "\"7\"", 10s));
  EXPECT_EQ(lines(readFile(b)),
            (std::vector<std::string>{std::string("subprotocol bearer-") + kTokenB,
                                      message("BRIDGED", "1002", "7")}));

  closePeer();
  EXPECT_EQ(waitCallpulse(), 0);
  std::string out = readFile(out_);
  EXPECT_NE(out.find(": BRIDGE 1001 ↔ 5550100\n"), std::string::npos) << out;
  EXPECT_NE(out.find(": DISCONNECT 1001 ↔ 5550101\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with(": ESL disconnected\n")) << out;
  EXPECT_EQ(countOf(out, " ↔ "), 5u);  // nothing logged for the ignored frames
  // The same lines went to the log file, created owner-only.
  EXPECT_EQ(readFile(kLogFile), out);
  struct stat st {};
  ASSERT_EQ(::stat(kLogFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The clients' connections ended with the process.
  for (const auto& f : {a1, a2, b}) EXPECT_TRUE(waitForText(f, "closed", 10s)) << f;
}

// One raw frame a client sends: its first byte (FIN, opcode) and its payload (unmasked).
struct RawFrame {
  int first;
  std::string payload;
};

std::string closeBody(int code, std::string_view reason = {}) {
  std::string out{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return out.append(reason);
}

// What callpulse answers to frames a client may send: fragmentation, text that must be
// UTF-8 however it is cut, and the close handshake, each case on a connection of its own.
// The answers are those of RFC 6455: a valid close code is echoed, a code that may not be
// sent or half a code is a protocol error (1002), text that is not UTF-8 is 1007, and the
// connection ends after our close.
TEST_F(CallpulseE2e, AnswersFramesAndClosesAsTheProtocolSays) {
  startPeer();
  startCallpulse();
  const std::string kosme = "\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5";
  const RawFrame bye{0x88, closeBody(1000)};
  std::vector<RawFrame> byteFrames;  // a text message one byte a frame, then the close
  for (char c : "hi" + kosme) byteFrames.push_back({0x00, std::string(1, c)});
  byteFrames.front().first = 0x01;
  byteFrames.back().first = 0x80;
  byteFrames.push_back(bye);
  struct Case {
    std::string name;
    std::vector<RawFrame> frames;
    std::string answer;
    bool chop = false;  // one byte a send
  };
  std::vector<Case> cases = {
      // Fragmentation.
      {"fragmented text", {{0x01, "frag"}, {0x00, "men"}, {0x80, "ted"}, bye}, "close:1000 eof"},
      {"fragmented binary", {{0x02, "\xff"}, {0x80, "\xfe"}, bye}, "close:1000 eof"},
      {"ping between fragments",
       {{0x01, "a"}, {0x89, "mid"}, {0x80, "b"}, bye},
       "pong:mid close:1000 eof"},
      {"fragments one byte a send",
       {{0x01, "a"}, {0x89, "mid"}, {0x80, "b"}, bye},
       "pong:mid close:1000 eof",
       true},
      {"fragmented ping", {{0x09, "a"}, {0x80, "b"}}, "close:1002 eof"},
      {"continuation first", {{0x80, "x"}}, "close:1002 eof"},
      {"continuation after the end", {{0x01, "a"}, {0x80, "b"}, {0x80, "c"}}, "close:1002 eof"},
      {"new message inside a fragmented one", {{0x01, "a"}, {0x81, "b"}}, "close:1002 eof"},
      {"ping of 125 bytes",
       {{0x89, std::string(125, 'p')}, bye},
       "pong:" + std::string(125, 'p') + " close:1000 eof"},
      {"ping of 126 bytes", {{0x89, std::string(126, 'p')}}, "close:1002 eof"},
      // UTF-8 in text messages.
      {"valid text", {{0x81, "hello " + kosme}, bye}, "close:1000 eof"},
      {"valid text one byte a frame", byteFrames, "close:1000 eof"},
      {"limits of UTF-8",
       {{0x81, "\x7f\xdf\xbf\xef\xbf\xbf\xf4\x8f\xbf\xbf"}, bye},
       "close:1000 eof"},
      {"empty text fragments", {{0x01, ""}, {0x00, ""}, {0x80, ""}, bye}, "close:1000 eof"},
      {"surrogate", {{0x81, kosme + "\xed\xa0\x80" + "edited"}}, "close:1007 eof"},
      {"overlong", {{0x81, "\xc0\xaf"}}, "close:1007 eof"},
      {"lone continuation byte", {{0x81, "\x80"}}, "close:1007 eof"},
      {"FE", {{0x81, "\xfe"}}, "close:1007 eof"},
      {"past U+10FFFF split across fragments",
       {{0x01, "\xf4"}, {0x80, "\x90\x80\x80"}},
       "close:1007 eof"},
      {"message ends inside a character", {{0x01, "ok"}, {0x80, "\xe1\xbd"}}, "close:1007 eof"},
      // Fail fast: the rest of the message never comes.
      {"bad first fragment", {{0x01, kosme + "\xf8"}}, "close:1007 eof"},
      {"bad middle fragment", {{0x01, "ok"}, {0x00, "\xed\xbf\xbf"}}, "close:1007 eof"},
      {"binary is not checked", {{0x82, "\xff\xfe"}, bye}, "close:1000 eof"},
      // Close handling.
      {"empty close", {{0x88, ""}}, "close:- eof"},
      {"one-byte close", {{0x88, "\x03"}}, "close:1002 eof"},
      {"close with a reason", {{0x88, closeBody(1000, "going")}}, "close:1000 eof"},
      {"close with a 123-byte reason",
       {{0x88, closeBody(1000, std::string(123, 'r'))}},
       "close:1000 eof"},
      {"close with a 124-byte reason",
       {{0x88, closeBody(1000, std::string(124, 'r'))}},
       "close:1002 eof"},
      {"close with a UTF-8 reason", {{0x88, closeBody(1000, kosme)}}, "close:1000 eof"},
      {"close with a reason not UTF-8",
       {{0x88, closeBody(1000, kosme + "\xed\xa0\x80")}},
       "close:1007 eof"},
      {"fragmented close", {{0x08, closeBody(1000)}}, "close:1002 eof"},
      {"text, then close", {{0x81, "hi"}, bye}, "close:1000 eof"},
      {"close, then ping and text", {bye, {0x89, "late"}, {0x81, "late"}}, "close:1000 eof"},
      {"close, then bad text", {bye, {0x81, "\xff"}}, "close:1000 eof"},
      {"close one byte a send", {{0x88, closeBody(4321, "x")}}, "close:4321 eof", true},
  };
  for (int code : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 1014, 3000,
                   3999, 4000, 4999})
    cases.push_back({"code " + std::to_string(code),
                     {{0x88, closeBody(code)}},
                     "close:" + std::to_string(code) + " eof"});
  for (int code : {0, 999, 1004, 1005, 1006, 1015, 1016, 1100, 2000, 2999, 5000, 65535})
    cases.push_back({"code " + std::to_string(code), {{0x88, closeBody(code)}}, "close:1002 eof"});

  auto hex = [](std::string_view bytes) {
    std::string out;
    char buf[3];
    for (unsigned char c : bytes) {
      std::snprintf(buf, sizeof buf, "%02x", c);
      out += buf;
    }
    return out;
  };
  std::string json = R"({"url": "ws://127.0.0.1:9090/telephony?ext=1001", "protocol": "bearer-)" +
                     std::string(kTokenA) + R"(", "cases": [)";
  std::vector<std::string> want;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    json += (i ? ", " : "") + std::string(R"({"name": ")") + cases[i].name + R"(", "chop": )" +
            (cases[i].chop ? "true" : "false") + R"(, "frames": [)";
    for (std::size_t f = 0; f < cases[i].frames.size(); ++f)
      json += (f ? ", " : "") + std::string("[") + std::to_string(cases[i].frames[f].first) +
              ", \"" + hex(cases[i].frames[f].payload) + "\"]";
    json += "]}";
    want.push_back(cases[i].name + ": " + cases[i].answer);
  }
  writeFile("/mnt/raw-cases.json", json + "]}");
  Process raw({kPython, WS_RAW, "/mnt/raw-cases.json", "/mnt/raw.txt"},
              ProcessOptions{.stderrFile = "/mnt/raw.err"});
  ASSERT_EQ(raw.wait(60s), 0) << readFile("/mnt/raw.err");
  auto got = lines(readFile("/mnt/raw.txt"));
  ASSERT_EQ(got.size(), want.size() + 1);
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]);
  // Misbehaving clients end their own connection only.
  EXPECT_TRUE(callpulse_->running());
}

TEST_F(CallpulseE2e, ClientThatStopsReadingIsDroppedAfterTheWriteDeadline) {
  enableMetrics();
  startPeer();
  startCallpulse();
  auto reader = follow("1001", {std::string("bearer-") + kTokenA}, 0);
  fs::path stalled = startStalledClient("ws://127.0.0.1:9090", std::string("bearer-") + kTokenA);
  ASSERT_FALSE(HasFailure());
  sendBurstThatFillsAStalledClient();
  ASSERT_TRUE(waitForText(reader, message("BRIDGED", "1001", "after"), 30s));
  auto got = lines(readFile(reader));
  EXPECT_EQ(got.size(), 1u + 40u + 1u);  // the reader missed nothing

  // The reader's messages never waited for the stalled client; the stalled one is closed
  // once its oldest message is 2 s old: draining its socket after that reaches the end.
  std::this_thread::sleep_for(3s);
  writeFile(stalled.string() + ".drain", "");
  EXPECT_TRUE(waitForText(stalled, "closed", 10s));
  EXPECT_TRUE(callpulse_->running());
  auto metrics = scrape();
  for (const char* line :
       {"\ncallpulse_clients_dropped_total{reason=\"write_deadline\"} 1\n",
        "\ncallpulse_clients_dropped_total{reason=\"missed_pings\"} 0\n",
        "\ncallpulse_clients_connected 1\n", "\ncallpulse_events_relayed_total 41\n"})
    EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
  closePeer();
  EXPECT_EQ(waitCallpulse(), 0);
}

// Under systemd: ready once subscribed, a status line that follows the clients and events,
// watchdog pings while the softswitch is quiet, stopping when it closes; and the metrics a
// scrape reads after the same traffic.
TEST_F(CallpulseE2e, SystemdNotificationsAndMetricsAfterTraffic) {
  enableMetrics();
  NotifySocket notify("/mnt/notify");
  ASSERT_TRUE(notify.ok());
  startPeer();
  startCallpulse({notify.env(), "WATCHDOG_USEC=1000000"});  // a ping every 0.5 s
  auto a1 = follow("1001", {std::string("bearer-") + kTokenA}, 0);
  auto a2 = follow("1001", {std::string("bearer-") + kTokenA}, 1);
  auto b = follow("1002", {std::string("bearer-") + kTokenB}, 0);
  waitEslConnected();
  ASSERT_TRUE(notify.waitFor("READY=1", 10s)) << readFile(out_);

  // Refused: a missing extension, a wrong token twice, a request that is no handshake.
  const std::string url = "'http://127.0.0.1:9090/telephony";
  const std::string auth = " -H 'Sec-WebSocket-Protocol: bearer-" + std::string(kTokenA) + "'";
  for (const std::string& args :
       {url + "'" + auth, url + "?ext=1001' -H 'Sec-WebSocket-Protocol: bearer-n0pe'",
        url + "?ext=1002'" + auth, url + "?ext=1001'" + auth})
    mustSh("curl -s -o /dev/null " + args);

  sendBatch({bridge("1001", "5550100"), bridge("1001", "5550100", "CHANNEL_UNBRIDGE"),
             bridge("1002", "7"), bridge("1001", "9", "CHANNEL_HANGUP_COMPLETE"),
             bridge("1001", "9", "CUSTOM"), bridge("", "9"),
             "Content-Type: command/reply\nReply-Text: +OK\n\n"});
  ASSERT_TRUE(waitForText(b, "\"7\"", 10s));
  for (const auto& f : {a1, a2}) ASSERT_TRUE(waitForText(f, "DISCONNECTED", 10s)) << f;
  const std::string status = "STATUS=3 clients on 2 extensions; 3 events relayed; event socket up";
  ASSERT_TRUE(notify.waitFor(status, 5s)) << testing::PrintToString(notify.messages());

  const std::string metrics = scrape();
  for (const char* line : {
           "callpulse_event_socket_up 1",
           R"(callpulse_events_read_total{event="CHANNEL_BRIDGE"} 3)",
           R"(callpulse_events_read_total{event="CHANNEL_UNBRIDGE"} 1)",
           R"(callpulse_events_read_total{event="CHANNEL_HANGUP_COMPLETE"} 1)",
           R"(callpulse_events_read_total{event="other"} 1)",
           "callpulse_events_relayed_total 3",
           "callpulse_messages_sent_total 5",  // two clients of 1001 twice, 1002 once
           "callpulse_clients_connected 3",
           "callpulse_extensions_followed 2",
           R"(callpulse_clients_dropped_total{reason="write_deadline"} 0)",
           R"(callpulse_admissions_refused_total{reason="missing_ext"} 1)",
           R"(callpulse_admissions_refused_total{reason="unauthorized"} 2)",
           R"(callpulse_admissions_refused_total{reason="bad_handshake"} 1)",
       })
    EXPECT_NE(metrics.find("\n" + std::string(line) + "\n"), std::string::npos) << line << "\n"
                                                                                << metrics;
  for (const char* secret : {kTokenA, "n0pe", "WaveTop", "5550100", "CUSTOM"})
    EXPECT_EQ(metrics.find(secret), std::string::npos) << secret;
  EXPECT_EQ(sh("curl -sf http://127.0.0.1:9464/metrics | promtool check metrics").status, 0);
  EXPECT_EQ(mustSh("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:9464/other"), "404");

  // A quiet softswitch is a healthy one: the pings go on while nothing arrives.
  const auto before = notify.count("WATCHDOG=1");
  std::this_thread::sleep_for(2s);
  EXPECT_GE(notify.count("WATCHDOG=1") - before, 3u);

  closePeer();
  EXPECT_EQ(waitCallpulse(), 0);
  const auto& m = notify.messages();
  EXPECT_EQ(m.front(), "STATUS=connecting to the event socket");
  EXPECT_EQ(std::ranges::count(m, "READY=1"), 1);
  EXPECT_LT(std::ranges::find(m, "READY=1"), std::ranges::find(m, status));
  EXPECT_EQ(m.back(), "STOPPING=1");
}

// A real hang: nobody reads callpulse's standard output any more (a stalled journal), the
// pipe fills, and the event loop blocks writing an event's log line. The pings stop, so
// that systemd restarts it; SIGTERM still ends it at once, saying it is stopping.
TEST_F(CallpulseE2e, AnEventLoopHungOnItsLogStopsPinging) {
  NotifySocket notify("/mnt/notify");
  ASSERT_TRUE(notify.ok());
  const fs::path fifo = "/mnt/stdout.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int journal = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(journal, 0);
  ASSERT_EQ(::fcntl(journal, F_SETPIPE_SZ, 4096), 4096);
  std::string out;
  auto readOut = [&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(journal, buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  };
  startPeer();
  callpulse_.emplace(std::vector<std::string>{CALLPULSE_BIN, "-config", settings_.string()},
                     ProcessOptions{.env = {notify.env(), "WATCHDOG_USEC=1000000"},
                                    .stdoutFile = fifo,
                                    .stderrFile = "/mnt/callpulse.err"});
  ASSERT_TRUE(waitUntil([&] { return readOut().find("ESL connected") != std::string::npos; }, 10s))
      << out;
  ASSERT_TRUE(notify.waitFor("READY=1", 10s));
  ASSERT_TRUE(waitUntil([&] { return notify.count("WATCHDOG=1") >= 3; }, 10s));

  // 300 log lines of some 60 bytes: far more than the 4 KiB pipe holds.
  sendBatch(std::vector<std::string>(300, bridge("1001", "5550100")));
  std::this_thread::sleep_for(1500ms);  // the last ping before the hang is out
  const auto before = notify.count("WATCHDOG=1");
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(notify.count("WATCHDOG=1"), before);
  EXPECT_TRUE(callpulse_->running());

  callpulse_->signal(SIGTERM);
  EXPECT_EQ(callpulse_->wait(5s), 128 + SIGTERM);
  EXPECT_EQ(notify.messages().back(), "STOPPING=1");
  EXPECT_LT(countOf(readOut(), "BRIDGE 1001"), 300u);  // it was stuck among the events
  ::close(journal);
}

// The connection is lost before the subscription is answered: no "connected" line and no
// READY, just the end of a lost connection.
TEST_F(CallpulseE2e, PeerClosingRightAfterTheGreetingEndsWithStatusZero) {
  startPeer({"--greeting-only"});
  startCallpulse();
  EXPECT_EQ(waitCallpulse(), 0);
  auto got = lines(readFile(out_));
  ASSERT_EQ(got.size(), 4u) << readFile(out_);
  const char* tails[] = {": Starting Callpulse...", ": WebSocket listening on :9090",
                         ": Connecting to ESL: 127.0.0.1:8021", ": ESL disconnected"};
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i].ends_with(tails[i])) << got[i];
  // Every line names the source file and line of its statement: "main.cpp:NN: ".
  EXPECT_NE(got[0].find(" main.cpp:"), std::string::npos) << got[0];
}

// A subscription the softswitch refuses is no healthy run: the refusal's text is logged,
// the exit status is 1 and systemd never hears READY.
TEST_F(CallpulseE2e, RefusedSubscriptionExitsOneWithoutReady) {
  struct Case {
    const char* name;
    std::string reply;
    std::string line;
  };
  const Case cases[] = {
      {"-ERR", "Content-Type: command/reply\nReply-Text: -ERR no such event\n\n",
       ": ESL subscription refused: -ERR no such event"},
      {"rude rejection",
       "Content-Type: text/rude-rejection\nContent-Length: 24\n\nAccess Denied, go away.\n",
       ": ESL subscription refused: Access Denied, go away."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(batches_ / "close");
    fs::remove(out_);
    fs::remove("/mnt/peer.txt");
    NotifySocket notify("/mnt/notify-" + std::to_string(&c - cases));
    ASSERT_TRUE(notify.ok());
    startPeer({"--subscription-reply", c.reply});
    startCallpulse({notify.env()});
    EXPECT_EQ(waitCallpulse(), 1);
    const std::string out = readFile(out_);
    EXPECT_TRUE(out.ends_with(c.line + "\n")) << out;
    EXPECT_EQ(out.find("ESL connected"), std::string::npos) << out;
    EXPECT_EQ(notify.count("READY=1"), 0u) << testing::PrintToString(notify.messages());
    EXPECT_EQ(notify.count("STATUS=0 clients on 0 extensions; 0 events relayed; event socket up"),
              0u);
    closePeer();
    EXPECT_EQ(peer_->wait(10s), 0);
    peer_.reset();
  }
}

// A frame whose body stops coming: shown as a stall (status line, up gauge 0) while it
// waits, up again when the rest comes; past the deadline the connection is given up as
// lost, and nothing of the stalled frame reaches a client.
TEST_F(CallpulseE2e, StalledFrameIsShownAndEndsTheConnectionAtItsDeadline) {
  enableMetrics();
  addSettings(R"("esl_frame_deadline_seconds": 4)");
  NotifySocket notify("/mnt/notify");
  ASSERT_TRUE(notify.ok());
  startPeer();
  startCallpulse({notify.env(), "WATCHDOG_USEC=1000000"});
  auto a = follow("1001", {std::string("bearer-") + kTokenA}, 0);
  waitEslConnected();
  ASSERT_TRUE(notify.waitFor("READY=1", 10s));
  const std::string up = "STATUS=1 client on 1 extension; 0 events relayed; event socket up";
  const std::string stalled =
      "STATUS=1 client on 1 extension; 0 events relayed; event socket stalled mid-frame";
  ASSERT_TRUE(notify.waitFor(up, 5s)) << testing::PrintToString(notify.messages());

  // Slow but within the deadline: relayed, and up again.
  const std::string slow = bridge("1001", "5550100");
  sendBatch({slow.substr(0, 70), slow.substr(70)}, 2.5);
  ASSERT_TRUE(waitForText(a, message("BRIDGED", "1001", "5550100"), 10s));
  EXPECT_TRUE(notify.waitFor(stalled, 1s)) << testing::PrintToString(notify.messages());
  EXPECT_TRUE(
      notify.waitFor("STATUS=1 client on 1 extension; 1 event relayed; event socket up", 3s))
      << testing::PrintToString(notify.messages());

  // Stopped in the middle of the callee's number.
  const std::string stuck = bridge("1001", "5550199");
  const auto started = std::chrono::steady_clock::now();
  sendBatch({stuck.substr(0, stuck.find("5550199") + 3)});
  ASSERT_TRUE(notify.waitFor(
      "STATUS=1 client on 1 extension; 1 event relayed; event socket stalled mid-frame", 3s))
      << testing::PrintToString(notify.messages());
  EXPECT_NE(scrape().find("\ncallpulse_event_socket_up 0\n"), std::string::npos);
  EXPECT_EQ(waitCallpulse(), 0);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GT(took, 3500ms);
  EXPECT_LT(took, 6s);
  const std::string out = readFile(out_);
  EXPECT_NE(
      out.find(": ESL stalled: a frame begun 4 s ago is not whole, giving the connection up\n"),
      std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with(": ESL disconnected\n")) << out;
  EXPECT_EQ(notify.messages().back(), "STOPPING=1");
  EXPECT_TRUE(waitForText(a, "closed", 10s));
  EXPECT_EQ(lines(readFile(a)),
            (std::vector<std::string>{std::string("subprotocol bearer-") + kTokenA,
                                      message("BRIDGED", "1001", "5550100"), "closed"}));
}

// A softswitch that vanishes without a reset (its host switched off, a firewall that drops)
// is found by TCP keepalive within about a minute, although the event socket has no
// heart-beat of its own: the connection ends as a lost one, for the supervisor to restart.
TEST_F(CallpulseE2e, ASilencedSoftswitchIsFoundWithinAMinute) {
  startPeer();
  startCallpulse();
  waitEslConnected();
  // Dropped on arrival, as a lost network would (a drop on the way out is a local error).
  InboundDrop silence("tcp sport 8021");
  const auto silenced = std::chrono::steady_clock::now();
  const auto status = callpulse_->wait(90s);
  const auto took = std::chrono::steady_clock::now() - silenced;
  silence.lift();
  EXPECT_EQ(status, 0) << readFile(out_);
  EXPECT_GT(took, 25s);
  EXPECT_LT(took, 75s);
  EXPECT_TRUE(readFile(out_).ends_with(": ESL disconnected\n")) << readFile(out_);
}

// The softswitch closes three digits into the callee's number: the frame is dropped with a
// line, never relayed as a call to "555". The connection has TCP keepalive on.
TEST_F(CallpulseE2e, AFrameCutShortByTheCloseIsDropped) {
  startPeer();
  startCallpulse();
  auto a = follow("1001", {std::string("bearer-") + kTokenA}, 0);
  waitEslConnected();
  auto ss = mustSh("ss -tnoH state established '( dport = :8021 )'");
  EXPECT_NE(ss.find("timer:(keepalive,"), std::string::npos) << ss;

  sendBatch({bridge("1001", "5550100")});
  ASSERT_TRUE(waitForText(a, message("BRIDGED", "1001", "5550100"), 10s));
  const std::string cut = bridge("1001", "5550199");
  const std::size_t body = cut.find("\n\n") + 2, at = cut.find("5550199") + 3;
  sendBatch({cut.substr(0, at)});
  closePeer();
  EXPECT_EQ(waitCallpulse(), 0);
  const std::string out = readFile(out_);
  const std::string dropped = ": ESL frame cut short by the closed connection, dropped (" +
                              std::to_string(at - body) + " of " +
                              std::to_string(cut.size() - body) + " body bytes)\n";
  EXPECT_NE(out.find(dropped), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with(": ESL disconnected\n")) << out;
  EXPECT_EQ(out.find("↔ 555\n"), std::string::npos) << out;
  EXPECT_TRUE(waitForText(a, "closed", 10s));
  EXPECT_EQ(readFile(a).find("\"555\""), std::string::npos) << readFile(a);
}

// The operator's commands: nothing is started, connected or written.
TEST_F(CallpulseE2e, HelpVersionAndCheck) {
  const std::string bin = CALLPULSE_BIN;
  auto help = mustSh(bin + " -h; echo rc=$?");
  for (const char* part : {"/etc/callpulse/settings.json", kLogFile.c_str(), "127.0.0.1:8021",
                           ":9090/telephony", "-check", "rc=0"})
    EXPECT_NE(help.find(part), std::string::npos) << part << "\n" << help;
  EXPECT_EQ(mustSh(bin + " -help; echo rc=$?"), help);
  auto version = mustSh(bin + " -version; echo rc=$?");
  EXPECT_TRUE(version.starts_with("callpulse ") && version.ends_with("\nrc=0\n")) << version;

  useOwnEslPassword();
  EXPECT_EQ(mustSh(bin + " -check -config " + settings_.string() + " | tail -1; echo rc=$?"),
            "no problems found\nrc=0\n");
  writeFile("/mnt/sample.json", R"({"esl_password": "WaveTop", "clients": [{"token_sha256": ")" +
                                    std::string(64, '0') +
                                    R"(", "extensions": ["1001"]}], "ping_interval_second": 5})");
  auto check = mustSh(bin + " -check -config /mnt/sample.json; echo rc=$?");
  EXPECT_NE(check.find("all-zero sample digest"), std::string::npos) << check;
  EXPECT_NE(check.find(R"(did you mean "ping_interval_seconds"?)"), std::string::npos) << check;
  EXPECT_TRUE(check.ends_with("3 problems found\nrc=1\n")) << check;
  EXPECT_EQ(check.find("WaveTop"), std::string::npos) << check;
  // The sample the package installs: an operator who leaves it as it is hears of both
  // placeholders.
  const fs::path shipped =
      fs::path(ESL_PEER).parent_path() / "../../../packaging/callpulse-settings.json";
  check = mustSh(bin + " -check -config " + shipped.string() + " | sed -n '/^problems:/,$p'");
  EXPECT_EQ(check,
            "problems:\n"
            "  - esl_password is the sample's placeholder: set the softswitch's own event-socket "
            "password (and if the softswitch still has this one too, change it there)\n"
            "  - clients[0].token_sha256 is the all-zero sample digest, on which the unit skips "
            "its start: make a token with callpulse -new-token and put its digest here\n"
            "2 problems found\n");
  EXPECT_FALSE(fs::exists(kLogFile));
}

TEST_F(CallpulseE2e, RefusedLoginExitsOneAndUnknownKeysAreWarnedOnce) {
  // A typo in the settings is warned about on both streams and the run goes on; the
  // softswitch refuses the password with "-ERR invalid".
  std::string text = readFile(settings_);
  text.insert(1, R"("ping_intervall_seconds": 5, )");
  writeFile(settings_, text);
  startPeer({"--password", "Other"});
  callpulse_.emplace(std::vector<std::string>{CALLPULSE_BIN, "-config", settings_.string()},
                     ProcessOptions{.stdoutFile = out_, .stderrFile = "/mnt/callpulse.err"});
  EXPECT_EQ(waitCallpulse(), 1);
  const std::string warning =
      R"(warning: unknown key "ping_intervall_seconds": did you mean "ping_interval_seconds"? (ignored))";
  auto got = lines(readFile(out_));
  ASSERT_EQ(got.size(), 5u) << readFile(out_);
  const std::string tails[] = {
      ": Starting Callpulse...", ": " + warning, ": WebSocket listening on :9090",
      ": Connecting to ESL: 127.0.0.1:8021", ": ESL login refused: -ERR invalid"};
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i].ends_with(tails[i])) << got[i];
  EXPECT_EQ(readFile("/mnt/callpulse.err"), warning + "\n");
}

TEST_F(CallpulseE2e, StartUpFailuresExitWithStatusOne) {
  // Nothing listens on 8021.
  startCallpulse();
  EXPECT_EQ(waitCallpulse(), 1);
  auto out = readFile(out_);
  EXPECT_NE(out.find("dial tcp 127.0.0.1:8021: connect: Connection refused"), std::string::npos)
      << out;

  // The metrics port is one callpulse holds already.
  const std::string sound = readFile(settings_);
  std::string text = sound;
  text.insert(1, R"("metrics_listen": "127.0.0.1:9090", )");
  writeFile(settings_, text);
  fs::remove(out_);
  startCallpulse();
  EXPECT_EQ(waitCallpulse(), 1);
  out = readFile(out_);
  EXPECT_NE(out.find("listen on 127.0.0.1:9090: Address already in use"), std::string::npos) << out;
  EXPECT_EQ(out.find("Connecting to ESL"), std::string::npos) << out;
  writeFile(settings_, sound);

  // Port 9090 is taken.
  Process squatter({kPython, "-c",
                    "import socket,time\ns=socket.socket()\ns.bind(('0.0.0.0',9090))\n"
                    "s.listen()\nopen('/mnt/squat','w').close()\ntime.sleep(60)"});
  ASSERT_TRUE(waitUntil([] { return fs::exists("/mnt/squat"); }, 10s));
  startPeer();
  fs::remove(out_);
  callpulse_.emplace(std::vector<std::string>{CALLPULSE_BIN, "-config", settings_.string()},
                     ProcessOptions{.stdoutFile = out_});
  EXPECT_EQ(waitCallpulse(), 1);
  out = readFile(out_);
  EXPECT_NE(out.find("listen tcp :9090: bind: Address already in use"), std::string::npos) << out;

  // A settings file that is missing or broken.
  for (const char* content : {"", "{\"esl_password\": \"x\", \"clients\": 5}"}) {
    if (*content) writeFile("/mnt/bad.json", content);
    fs::remove(out_);
    Process p({CALLPULSE_BIN, "-config", "/mnt/bad.json"}, ProcessOptions{.stdoutFile = out_});
    EXPECT_EQ(p.wait(10s), 1);
    auto got = lines(readFile(out_));
    ASSERT_EQ(got.size(), 2u) << readFile(out_);
    EXPECT_NE(got[1].find("settings file /mnt/bad.json"), std::string::npos) << got[1];
  }
}

// wss://: events arrive; a client that does not trust the certificate never gets in; SIGHUP
// brings a new certificate to new connections while connected ones keep receiving, and a
// reload that fails keeps the certificate in use.
TEST_F(CallpulseE2e, TlsServesReloadsOnHangupAndRefusesUntrustingClients) {
  makeCertificate("one", "callpulse-one");
  makeCertificate("two", "callpulse-two");
  fs::copy_file("/mnt/tls/one.crt", "/mnt/tls/server.crt");
  fs::copy_file("/mnt/tls/one.key", "/mnt/tls/server.key");
  addSettings(R"("tls_certificate_file": "/mnt/tls/server.crt", )"
              R"("tls_key_file": "/mnt/tls/server.key")");
  startPeer();
  startCallpulse();
  const std::string wss = "wss://127.0.0.1:9090", token = std::string("bearer-") + kTokenA;
  auto first = follow("1001", {token}, 0, wss, {"--cafile", "/mnt/tls/one.crt"});
  EXPECT_EQ(lines(readFile(first)),
            (std::vector<std::string>{"certificate callpulse-one", "subprotocol " + token}));

  // The system's trust store knows nothing of our certificate.
  Process wary({kPython, WS_CLIENT, "follow", wss + "/telephony?ext=1001", "/mnt/wary.txt",
                "--protocol", token});
  EXPECT_EQ(wary.wait(10s), 0);
  EXPECT_EQ(readFile("/mnt/wary.txt"), "refused certificate\n");
  // Plain HTTP on the TLS port gets no answer, and TLS 1.1 is refused.
  EXPECT_NE(sh("curl -s -m 5 -o /dev/null 'http://127.0.0.1:9090/telephony?ext=1001'").status, 0);
  EXPECT_NE(sh("curl -s -m 5 -o /dev/null --cacert /mnt/tls/one.crt --tls-max 1.1 "
               "'https://127.0.0.1:9090/telephony?ext=1001'")
                .status,
            0);
  EXPECT_EQ(mustSh("curl -s -m 5 -w '%{http_code}' -o /dev/null --cacert /mnt/tls/one.crt "
                   "--tls-max 1.2 'https://127.0.0.1:9090/other'"),
            "404");

  waitEslConnected();
  sendBatch({bridge("1001", "555")});
  ASSERT_TRUE(waitForText(first, message("BRIDGED", "1001", "555"), 10s)) << readFile(first);

  // Renewal: the files are replaced and the process told.
  fs::copy_file("/mnt/tls/two.crt", "/mnt/tls/server.crt", fs::copy_options::overwrite_existing);
  fs::copy_file("/mnt/tls/two.key", "/mnt/tls/server.key", fs::copy_options::overwrite_existing);
  callpulse_->signal(SIGHUP);
  ASSERT_TRUE(waitForText(out_, "TLS certificate reloaded from /mnt/tls/server.crt", 10s))
      << readFile(out_);
  auto second = follow("1001", {token}, 1, wss, {"--cafile", "/mnt/tls/two.crt"});
  EXPECT_EQ(lines(readFile(second))[0], "certificate callpulse-two");
  sendBatch({bridge("1001", "556")});
  for (const auto& f : {first, second})
    EXPECT_TRUE(waitForText(f, message("BRIDGED", "1001", "556"), 10s)) << readFile(f);

  // A broken renewal is refused and said so; the certificate in use stays.
  writeFile("/mnt/tls/server.crt", "not a certificate\n");
  callpulse_->signal(SIGHUP);
  ASSERT_TRUE(waitForText(out_,
                          "TLS reload failed, still serving the previous certificate: "
                          "cannot load TLS certificate file /mnt/tls/server.crt",
                          10s))
      << readFile(out_);
  auto third = follow("1001", {token}, 2, wss, {"--cafile", "/mnt/tls/two.crt"});
  EXPECT_EQ(lines(readFile(third))[0], "certificate callpulse-two");

  EXPECT_TRUE(callpulse_->running());
  closePeer();
  EXPECT_EQ(waitCallpulse(), 0);
  for (const auto& f : {first, second, third}) EXPECT_TRUE(waitForText(f, "closed", 10s));
  std::string log = readFile(out_);
  EXPECT_EQ(countOf(log, "WS connected: 1001"), 3u) << log;
  EXPECT_EQ(log.find(kTokenA), std::string::npos);
}

// With an RSA certificate TLS 1.2 still offers only ECDHE key exchange with AEAD ciphers:
// no static-RSA exchange (no forward secrecy), no CBC, no finite-field DHE. TLS 1.3 works.
TEST_F(CallpulseE2e, TlsOffersOnlyForwardSecretAeadSuites) {
  fs::create_directories("/mnt/tls");
  mustSh(
      "cd /mnt/tls && umask 077 && openssl req -x509 -newkey rsa:2048 -nodes -days 2 "
      "-keyout rsa.key -out rsa.crt -subj /CN=callpulse-rsa "
      "-addext subjectAltName=IP:127.0.0.1 2>/dev/null");
  addSettings(R"("tls_certificate_file": "/mnt/tls/rsa.crt", )"
              R"("tls_key_file": "/mnt/tls/rsa.key")");
  startPeer();
  startCallpulse();
  auto handshakes = [](const std::string& options) {
    return sh("openssl s_client -connect 127.0.0.1:9090 " + options + " </dev/null >/dev/null 2>&1")
               .status == 0;
  };
  for (const char* suite : {"ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384",
                            "ECDHE-RSA-CHACHA20-POLY1305"})
    EXPECT_TRUE(handshakes(std::string("-tls1_2 -cipher ") + suite)) << suite;
  for (const char* suite :
       {"AES128-GCM-SHA256", "AES256-GCM-SHA384", "AES128-SHA", "ECDHE-RSA-AES128-SHA",
        "ECDHE-RSA-AES128-SHA256", "DHE-RSA-AES128-GCM-SHA256"})
    EXPECT_FALSE(handshakes(std::string("-tls1_2 -cipher ") + suite)) << suite;
  EXPECT_TRUE(handshakes("-tls1_3"));
  EXPECT_TRUE(callpulse_->running());
}

// A renewal that cannot serve (expired, not valid yet, a key of another certificate) is
// refused on SIGHUP with the reason, and new clients keep the certificate in use.
TEST_F(CallpulseE2e, TlsReloadRefusesCertificatesThatCannotServe) {
  makeCertificate("one", "callpulse-one");
  makeCertificate("two", "callpulse-two");
  makeDatedCertificate("expired", "callpulse-expired", "two", "20200101000000Z", "20200102000000Z");
  makeDatedCertificate("future", "callpulse-future", "two", "20900101000000Z", "20900102000000Z");
  fs::copy_file("/mnt/tls/one.crt", "/mnt/tls/server.crt");
  fs::copy_file("/mnt/tls/one.key", "/mnt/tls/server.key");
  addSettings(R"("tls_certificate_file": "/mnt/tls/server.crt", )"
              R"("tls_key_file": "/mnt/tls/server.key")");
  startPeer();
  startCallpulse();
  const std::string wss = "wss://127.0.0.1:9090", token = std::string("bearer-") + kTokenA;
  struct Renewal {
    const char* cert;
    const char* key;
    std::string reason;
  };
  const Renewal refused[] = {
      {"expired", "two",
       "TLS certificate in /mnt/tls/server.crt expired on Jan  2 00:00:00 2020 GMT"},
      {"future", "two",
       "TLS certificate in /mnt/tls/server.crt is not valid before Jan  1 00:00:00 2090 GMT"},
      {"two", "one", "cannot load TLS key file /mnt/tls/server.key: key values mismatch"},
  };
  std::size_t connected = 0;
  for (const auto& r : refused) {
    SCOPED_TRACE(r.cert);
    fs::copy_file(std::string("/mnt/tls/") + r.cert + ".crt", "/mnt/tls/server.crt",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(std::string("/mnt/tls/") + r.key + ".key", "/mnt/tls/server.key",
                  fs::copy_options::overwrite_existing);
    callpulse_->signal(SIGHUP);
    ASSERT_TRUE(waitForText(
        out_, "TLS reload failed, still serving the previous certificate: " + r.reason, 10s))
        << readFile(out_);
    auto client = follow("1001", {token}, connected++, wss, {"--cafile", "/mnt/tls/one.crt"});
    EXPECT_EQ(lines(readFile(client))[0], "certificate callpulse-one");
  }
  // A good renewal after them is taken.
  fs::copy_file("/mnt/tls/two.key", "/mnt/tls/server.key", fs::copy_options::overwrite_existing);
  callpulse_->signal(SIGHUP);
  ASSERT_TRUE(waitForText(out_, "TLS certificate reloaded from /mnt/tls/server.crt", 10s))
      << readFile(out_);
  auto renewed = follow("1001", {token}, connected, wss, {"--cafile", "/mnt/tls/two.crt"});
  EXPECT_EQ(lines(readFile(renewed))[0], "certificate callpulse-two");
  EXPECT_EQ(countOf(readFile(out_), "TLS reload failed"), 3u);
}

// SIGHUP while the process starts (a renewal hook racing a restart) neither ends it nor
// stops it from serving.
TEST_F(CallpulseE2e, TlsHangupWhileStartingIsTaken) {
  makeCertificate("one", "callpulse-one");
  addSettings(R"("tls_certificate_file": "/mnt/tls/one.crt", )"
              R"("tls_key_file": "/mnt/tls/one.key")");
  // An unknown key of 30 MB makes the settings take a fifth of a second to read, so that
  // hang-ups land between the first line and the endpoint's start.
  addSettings(R"("padding": ")" + std::string(30'000'000, 'x') + "\"");
  startPeer();
  callpulse_.emplace(std::vector<std::string>{CALLPULSE_BIN, "-config", settings_.string()},
                     ProcessOptions{.stdoutFile = out_, .stderrFile = "/mnt/callpulse.err"});
  ASSERT_TRUE(waitForText(out_, "Starting Callpulse...", 10s));
  // Hang-ups from the first line to well after the listener is open.
  int sent = 0;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until && callpulse_->running(); ++sent) {
    callpulse_->signal(SIGHUP);
    std::this_thread::sleep_for(1ms);
    if (sent > 200 && readFile(out_).find("WebSocket listening on :9090") != std::string::npos)
      break;
  }
  ASSERT_TRUE(callpulse_->running()) << "after " << sent << " SIGHUP\n" << readFile(out_);
  ASSERT_TRUE(waitForText(out_, "WebSocket listening on :9090", 10s)) << readFile(out_);
  auto client = follow("1001", {std::string("bearer-") + kTokenA}, 0, "wss://127.0.0.1:9090",
                       {"--cafile", "/mnt/tls/one.crt"});
  EXPECT_EQ(lines(readFile(client))[0], "certificate callpulse-one");
  // And the signal is not just passed over: one now reloads.
  callpulse_->signal(SIGHUP);
  EXPECT_TRUE(waitForText(out_, "TLS certificate reloaded from /mnt/tls/one.crt", 10s));
}

// A key that others may read stops the start with one line; -check names the files and the
// problem and prints nothing of the key.
TEST_F(CallpulseE2e, TlsKeyReadableByOthersRefusesToStart) {
  makeCertificate("one", "callpulse-one");
  fs::permissions("/mnt/tls/one.key", fs::perms::others_read, fs::perm_options::add);
  addSettings(R"("tls_certificate_file": "/mnt/tls/one.crt", "tls_key_file": "/mnt/tls/one.key")");
  startPeer();
  callpulse_.emplace(std::vector<std::string>{CALLPULSE_BIN, "-config", settings_.string()},
                     ProcessOptions{.stdoutFile = out_, .stderrFile = "/mnt/callpulse.err"});
  EXPECT_EQ(waitCallpulse(), 1);
  auto got = lines(readFile(out_));
  ASSERT_EQ(got.size(), 2u) << readFile(out_);
  EXPECT_TRUE(
      got[1].ends_with(": TLS key file /mnt/tls/one.key is readable by group or others "
                       "(chmod go-rwx it)"))
      << got[1];

  useOwnEslPassword();
  auto check =
      mustSh(std::string(CALLPULSE_BIN) + " -check -config " + settings_.string() + "; echo rc=$?");
  for (const char* part :
       {"tls_certificate_file = /mnt/tls/one.crt", "tls_key_file = /mnt/tls/one.key",
        "listen_address = :9090", "WebSocket endpoint: :9090/telephony (TLS)",
        "is readable by group or others", "1 problem found\nrc=1"})
    EXPECT_NE(check.find(part), std::string::npos) << part << "\n" << check;
  std::string key = readFile("/mnt/tls/one.key");
  auto body = key.substr(key.find('\n') + 1, 40);
  EXPECT_EQ(check.find(body), std::string::npos) << check;

  fs::permissions("/mnt/tls/one.key", fs::perms::others_read, fs::perm_options::remove);
  EXPECT_EQ(
      mustSh(std::string(CALLPULSE_BIN) + " -check -config " + settings_.string() + " | tail -1"),
      "no problems found\n");
}

// A listen address binds there alone, and the start-up line names it.
TEST_F(CallpulseE2e, ListenAddressBindsOnlyThere) {
  addSettings(R"("listen_address": "127.0.0.2:9090")");
  startPeer();
  callpulse_.emplace(std::vector<std::string>{CALLPULSE_BIN, "-config", settings_.string()},
                     ProcessOptions{.stdoutFile = out_, .stderrFile = "/mnt/callpulse.err"});
  ASSERT_TRUE(waitForText(out_, "WebSocket listening on 127.0.0.2:9090", 10s)) << readFile(out_);
  EXPECT_EQ(countOf(readFile(out_), "WebSocket listening on :9090"), 0u);
  EXPECT_EQ(mustSh("curl -s -o /dev/null -w '%{http_code}' 'http://127.0.0.2:9090/telephony'"),
            "401");
  EXPECT_EQ(sh("curl -s -o /dev/null -w '%{http_code}' 'http://127.0.0.1:9090/telephony'").output,
            "000");
  auto out = follow("1001", {std::string("bearer-") + kTokenA}, 0, "ws://127.0.0.2:9090");
  waitEslConnected();
  sendBatch({bridge("1001", "777")});
  EXPECT_TRUE(waitForText(out, message("BRIDGED", "1001", "777"), 10s)) << readFile(out);
  closePeer();
  EXPECT_EQ(waitCallpulse(), 0);
}

// Over TLS too, a client that stops reading is dropped at the write deadline and the others
// miss nothing; pings are answered.
TEST_F(CallpulseE2e, TlsClientThatStopsReadingIsDroppedAfterTheWriteDeadline) {
  makeCertificate("one", "callpulse-one");
  addSettings(R"("tls_certificate_file": "/mnt/tls/one.crt", "tls_key_file": "/mnt/tls/one.key")");
  startPeer();
  startCallpulse();
  const std::string wss = "wss://127.0.0.1:9090", token = std::string("bearer-") + kTokenA;
  auto reader = follow("1001", {token}, 0, wss, {"--cafile", "/mnt/tls/one.crt"});
  fs::path stalled = startStalledClient(wss, token, {"--cafile", "/mnt/tls/one.crt"});
  ASSERT_FALSE(HasFailure());
  auto started = std::chrono::steady_clock::now();
  sendBurstThatFillsAStalledClient();
  ASSERT_TRUE(waitForText(reader, message("BRIDGED", "1001", "after"), 30s));
  EXPECT_EQ(lines(readFile(reader)).size(), 2u + 40u + 1u);  // certificate, subprotocol, all
  // One deadline held the relay up, not one per message.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  std::this_thread::sleep_until(started + 3s);  // past the stalled client's deadline
  writeFile(stalled.string() + ".drain", "");
  EXPECT_TRUE(waitForText(stalled, "closed", 10s));

  // A ping over TLS is answered with its payload.
  auto pong = sh(std::string(kPython) + " -c '" +
                 "import asyncio, ssl, websockets\n"
                 "async def main():\n"
                 "    tls = ssl.create_default_context(cafile=\"/mnt/tls/one.crt\")\n"
                 "    async with websockets.connect(\"" +
                 wss +
                 "/telephony?ext=1001\", "
                 "subprotocols=[\"" +
                 token +
                 "\"], ssl=tls, ping_interval=None) as ws:\n"
                 "        await asyncio.wait_for(await ws.ping(b\"abc\"), 5)\n"
                 "        print(\"pong\")\n"
                 "asyncio.run(main())\n'");
  EXPECT_EQ(pong.output, "pong\n");
  EXPECT_TRUE(callpulse_->running());
  closePeer();
  EXPECT_EQ(waitCallpulse(), 0);
}

// Silent connections and TLS handshakes stopped half-way, more than the descriptors would
// allow: past the limit they are closed at once, a real client still gets in at once, the
// scrape and the events go on, and at the deadline callpulse closes every one of them.
TEST_F(CallpulseE2e, SilentAndHalfSentConnectionsCannotStarveTheEndpoint) {
  enableMetrics();
  makeCertificate("one", "callpulse-one");
  addSettings(R"("tls_certificate_file": "/mnt/tls/one.crt", "tls_key_file": "/mnt/tls/one.key", )"
              R"("handshake_deadline_seconds": 5, "handshake_limit": 200)");
  startPeer();
  startCallpulse();
  waitEslConnected();
  // Fewer descriptors than the flood below would take, were it not capped.
  mustSh("prlimit --pid " + std::to_string(callpulse_->pid()) + " --nofile=256:256");

  std::vector<int> flood;
  auto open = [&](std::vector<int>& into, int n, bool hello) {
    const std::string bytes = halfClientHello();
    for (int i = 0; i < n; ++i) {
      int fd = connectLoopback(9090);
      ASSERT_GE(fd, 0);
      if (hello) {
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
      }
      into.push_back(fd);
    }
  };
  open(flood, 120, false);
  open(flood, 70, true);
  auto awaiting = [&](int n) {
    return "\ncallpulse_connections_awaiting_request " + std::to_string(n) + "\n";
  };
  ASSERT_TRUE(waitUntil([&] { return scrape().find(awaiting(190)) != std::string::npos; }, 5s))
      << scrape();

  // A real client is served at once.
  const std::string token = std::string("bearer-") + kTokenA;
  auto a = follow("1001", {token}, 0, "wss://127.0.0.1:9090",
                  {"--cafile", "/mnt/tls/one.crt", "--timed"});
  auto first = lines(readFile(a)).at(0);
  ASSERT_TRUE(first.starts_with("handshake ")) << first;
  EXPECT_LT(std::atoi(first.c_str() + 10), 1000) << first;

  // Ten more fit under the limit; the other ninety are closed at once.
  std::vector<int> more;
  open(more, 100, true);
  EXPECT_EQ(closedWithin(more, 1s), 90u);
  std::string metrics = scrape();
  for (const std::string& line :
       {awaiting(200),
        std::string("\ncallpulse_connections_closed_early_total{reason=\"handshake_limit\"} 90\n"),
        std::string(
            "\ncallpulse_connections_closed_early_total{reason=\"handshake_deadline\"} 0\n")})
    EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
  sendBatch({bridge("1001", "5550100")});
  EXPECT_TRUE(waitForText(a, message("BRIDGED", "1001", "5550100"), 5s)) << readFile(a);

  // At the deadline every held connection is closed, without a line for each.
  flood.insert(flood.end(), more.begin(), more.end());
  EXPECT_EQ(closedWithin(flood, 8s), flood.size());
  metrics = scrape();
  for (const std::string& line :
       {awaiting(0),
        std::string(
            "\ncallpulse_connections_closed_early_total{reason=\"handshake_deadline\"} 200\n")})
    EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
  for (int fd : flood) ::close(fd);
  EXPECT_EQ(countOf(readFile(out_), "\n"), 8u) << readFile(out_);
  // The upgraded client stayed through it all.
  sendBatch({bridge("1001", "5550101")});
  EXPECT_TRUE(waitForText(a, message("BRIDGED", "1001", "5550101"), 5s)) << readFile(a);
  closePeer();
  EXPECT_EQ(waitCallpulse(), 0);
}

}  // namespace
