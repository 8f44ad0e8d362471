// brokerdrain against real ActiveMQ brokers, each scenario in its own sandbox.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <iostream>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "tests/harness/activemq.h"
#include "tests/harness/inbound_drop.h"
#include "tests/harness/process.h"
#include "tests/harness/sandbox.h"

namespace {

using namespace harness;
namespace fs = std::filesystem;

// A fixed absolute path that log.dir points to in every config, so runs as nobody need this folder
// handed to them (see startDrainAsNobody).
const fs::path kLogDir = "/var/log/tesselware/brokerdrain";
const fs::path kLogFile = kLogDir / "brokerdrain.log";
const std::string kQueue = "/queue/drain";
// The timestamp that brokerdrain puts in front of each line of its log and standard error, as a
// regex: "YYYY/MM/DD HH:MM:SS " with slashes and a trailing space.
const std::string kPrefix = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

// Builds config.yaml text for the given broker URLs. Username and password are always written,
// quoted, so an empty pair comes out as '' and the login test relies on that. Output goes to
// scratch()/out. drainThroughKills raises maxSize by replacing the exact text "maxSize: 10".
std::string configText(const std::vector<std::string>& brokers, const std::string& user = "",
                       const std::string& password = "") {
  std::string text = "brokers:\n";
  for (const auto& b : brokers) text += "  - " + b + "\n";
  text += "queueName: " + kQueue + "\nusername: '" + user + "'\npassword: '" + password + "'\n";
  text += "log:\n  dir: " + kLogDir.string() + "\n  name: brokerdrain\n  maxSize: 10\n";
  text += "fileOutput:\n  dir: " + (scratch() / "out").string() +
          "\n  prefix: msg\n  extension: json\n";
  return text;
}

// brokerdrain started in the scratch folder with `config` as its config.yaml.
Process startDrain(const std::string& config) {
  // Overwrites any earlier config.yaml, so a test can restart brokerdrain with other settings;
  // stdout and stderr go to files that tests later expect to be empty.
  writeFile(scratch() / "config.yaml", config);
  return Process({BROKERDRAIN_BIN}, ProcessOptions{.cwd = scratch(),
                                                   .stdoutFile = scratch() / "stdout.txt",
                                                   .stderrFile = scratch() / "stderr.txt"});
}

// The same as the unprivileged user nobody, for whom file modes count (root ignores them).
// The log folder and `owned` are nobody's.
Process startDrainAsNobody(const std::string& config, const std::vector<fs::path>& owned) {
  writeFile(scratch() / "config.yaml", config);
  for (const auto& dir : owned) {
    fs::create_directories(dir);
    // Each folder is created first because chown needs it to exist; 65534 is the same uid and gid
    // that setpriv is given below.
    mustSh("chown 65534:65534 " + dir.string());
  }
  // setpriv switches to that uid and gid and clears supplementary groups before running
  // brokerdrain, so permission checks apply to it.
  return Process({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", BROKERDRAIN_BIN},
                 ProcessOptions{.cwd = scratch(),
                                .stdoutFile = scratch() / "stdout.txt",
                                .stderrFile = scratch() / "stderr.txt"});
}

// The files in the output folder; names starting with a dot are the test's own.
std::vector<fs::path> messageFiles() {
  std::vector<fs::path> files;
  // The error_code overload gives an empty list when the output folder does not exist yet, so
  // waitForFiles can poll before brokerdrain creates it.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(scratch() / "out", ec))
    if (!e.path().filename().string().starts_with(".")) files.push_back(e.path());
  // Sorted so that callers see a stable order from one call to the next.
  std::sort(files.begin(), files.end());
  return files;
}

bool waitForFiles(std::size_t n, std::chrono::milliseconds timeout = 20s) {
  // Succeeds once at least n files exist. Having more than n is not caught here; callers compare
  // contents() to check exact counts.
  return waitUntil([&] { return messageFiles().size() >= n; }, timeout);
}

std::string logText() {
  return readFile(kLogFile);
}

// The written content of every message file, without the "[date time] " in front.
std::multiset<std::string> contents() {
  std::multiset<std::string> out;
  for (const auto& f : messageFiles()) {
    std::string text = readFile(f);
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] )")))
        << text;
    // 22 is the length of "[YYYY-MM-DD HH:MM:SS] ": 1 bracket + 10 date + 1 space + 8 time + 1
    // bracket + 1 space. A shorter file is kept whole so the mismatch shows in the comparison.
    out.insert(text.size() >= 22 ? text.substr(22) : text);
  }
  return out;
}

// What a real HTTP client gets from `url`: the status line's code, then the body.
std::pair<int, std::string> httpGet(const std::string& url) {
  // curl writes the body to scrape.txt and, through -w, only the status code to its stdout.
  // curl.txt is removed first so a failed run cannot leave an old code behind to be read.
  const fs::path body = scratch() / "scrape.txt";
  fs::remove(scratch() / "curl.txt");
  Process curl({"curl", "-s", "-o", body.string(), "-w", "%{http_code}", url},
               ProcessOptions{.stdoutFile = scratch() / "curl.txt"});
  EXPECT_EQ(curl.wait(10s), 0);
  // atoi yields 0 when curl.txt is empty, which no real status line gives.
  const int code = std::atoi(readFile(scratch() / "curl.txt").c_str());
  return {code, readFile(body)};
}

TEST(BrokerdrainE2e, WritesDecodedPlainEmptyAndPaddedBodies) {
  ActiveMq amq;
  Process drain = startDrain(configText({"tcp://127.0.0.1:61613"}));
  ASSERT_TRUE(waitForText(kLogFile,
                          "[SUBSCRIBED] Listening on " + kQueue + " (tcp://127.0.0.1:61613)", 20s))
      << logText();
  const std::string json = R"({"id":7,"text":"héllo"})";
  // Sends four bodies: Base64 JSON, text that is not Base64, an empty body, and the same Base64
  // broken up by spaces and newlines. The expected contents show both Base64 forms decode to
  // `json`, the plain text is written as received, and the empty body gives an empty file.
  amq.send(kQueue, {"eyJpZCI6NywidGV4dCI6ImjDqWxsbyJ9", "plain text, not Base64", "",
                    "  \n eyJpZCI6NywidGV4\ndCI6ImjDqWxsbyJ9\n  "});
  ASSERT_TRUE(waitForFiles(4)) << logText();
  // The fourth argument is how many occurrences to wait for, so all four files have their log line
  // before the log is examined.
  ASSERT_TRUE(waitForText(kLogFile, "[FILE_WRITTEN]", 5s, 4));

  EXPECT_EQ(contents(), (std::multiset<std::string>{json, json, "plain text, not Base64", ""}));
  // The name is prefix, date (8 digits) and time (6 digits), broker host and port with the colon
  // turned into an underscore, then a version-4 UUID (the fixed 4 and the 8/9/a/b variant digit),
  // then the configured extension.
  const std::regex name(
      R"(msg_\d{8}_\d{6}_127\.0\.0\.1_61613_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.json)");
  for (const auto& f : messageFiles()) {
    EXPECT_TRUE(std::regex_match(f.filename().string(), name)) << f;
    // Message files get mode 0644; the log, checked below, gets 0600.
    EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, static_cast<fs::perms>(0644));
  }

  std::string log = logText();
  for (const std::string& line : std::vector<std::string>{
           "[START] Multi-broker ActiveMQ consumer starting with 1 brokers\n",
           "[OUTPUT] Messages will be written to directory: " + (scratch() / "out").string() + "\n",
           "[CONNECT] Attempting connection to tcp://127.0.0.1:61613\n",
           "[CONNECTED] Connected to tcp://127.0.0.1:61613\n",
           "[RECEIVED] From tcp://127.0.0.1:61613: plain text, not Base64\n",
           "[MESSAGE] Broker=tcp://127.0.0.1:61613 Decoded JSON=" + json + "\n",
           "[MESSAGE] Broker=tcp://127.0.0.1:61613 Raw Body=plain text, not Base64\n",
           "[DECODE_WARNING] Message from tcp://127.0.0.1:61613 is not valid Base64, writing "
           "as-is: "
           "failed to decode Base64: illegal base64 data at input byte 5\n",
           "[DECODED] Successfully decoded Base64 message from tcp://127.0.0.1:61613\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // Three DECODED lines: the two Base64 bodies and the empty one. The plain text gets a
  // DECODE_WARNING instead.
  EXPECT_EQ(countOf(log, "[DECODED]"), 3u);  // the empty body decodes too
  EXPECT_TRUE(std::regex_search(log, std::regex("^" + kPrefix + R"(\[START\])")));
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(\[FILE_WRITTEN\] Message from tcp://127\.0\.0\.1:61613 written to )" +
                      (scratch() / "out").string() + "/msg_")));
  // Everything went into the log file, with mode 0600; nothing to the console.
  EXPECT_EQ(fs::status(kLogFile).permissions() & fs::perms::all, static_cast<fs::perms>(0600));
  EXPECT_EQ(readFile(scratch() / "stderr.txt"), "");
  EXPECT_EQ(readFile(scratch() / "stdout.txt"), "");
  // Files appear under their final names only; no temporary names are left.
  for (const auto& f : messageFiles()) EXPECT_NE(f.extension(), ".tmp");

  // The link to the broker has TCP keepalive on, 30 s idle: a broker that vanishes is
  // noticed even when it sends no heart-beats.
  const std::string sockets = mustSh("ss -tnoH state established '( dport = :61613 )'");
  // ss shows the keepalive timer's remaining seconds, counting down from 30, so any value from 20
  // to 30 is accepted.
  EXPECT_TRUE(std::regex_search(sockets, std::regex(R"(timer:\(keepalive,(2\d|30)sec,0\))")))
      << sockets;
}

// The broker accepts only the user drain. The first run sends no credentials and must be refused;
// the second sends them and must subscribe.
TEST(BrokerdrainE2e, LoginIsLeftOutWhenEmptyAndSentWhenSet) {
  ActiveMqOptions options;
  options.user = {"drain", "s3cret"};
  ActiveMq amq(options);
  {
    // Without credentials the broker sees no login at all ("null"), refuses, and we retry.
    Process drain = startDrain(configText({"tcp://127.0.0.1:61613"}));
    ASSERT_TRUE(waitForText(kLogFile, "[ERROR] Could not connect to tcp://127.0.0.1:61613: ", 15s))
        << logText();
    EXPECT_NE(logText().find("User name [null]"), std::string::npos) << logText();
  }
  // With the log removed, the waits below see only the second run's lines.
  fs::remove(kLogFile);
  Process drain = startDrain(configText({"tcp://127.0.0.1:61613"}, "drain", "s3cret"));
  ASSERT_TRUE(waitForText(kLogFile, "[SUBSCRIBED]", 15s)) << logText();
  amq.send(kQueue, {"TWFu"});
  ASSERT_TRUE(waitForFiles(1)) << logText();
  EXPECT_EQ(contents(), std::multiset<std::string>{"Man"});
}

TEST(BrokerdrainE2e, TwoBrokersOneUnreachableThenBothDeliver) {
  ActiveMq first;
  Process drain = startDrain(configText({"tcp://127.0.0.1:61613", "tcp://127.0.0.1:61614"}));
  ASSERT_TRUE(waitForText(kLogFile,
                          "[SUBSCRIBED] Listening on " + kQueue + " (tcp://127.0.0.1:61613)", 20s));
  first.send(kQueue, {"Zmlyc3Q="});
  ASSERT_TRUE(waitForFiles(1)) << logText();
  // The unreachable one keeps trying every 5 seconds.
  const std::string refused =
      "[ERROR] Could not connect to tcp://127.0.0.1:61614: dial tcp 127.0.0.1:61614: ";
  // Five attempts take 20 s.
  ASSERT_TRUE(waitForText(kLogFile, refused, 35s, 5)) << logText();
  // GE, because further attempts may have started after the fifth refusal was logged.
  EXPECT_GE(countOf(logText(), "[CONNECT] Attempting connection to tcp://127.0.0.1:61614\n"), 5u);
  // Meanwhile more than the broker's 15 s inactivity limit has passed: our heart-beats
  // kept the first connection open.
  EXPECT_EQ(countOf(logText(), "[DISCONNECT]"), 0u) << logText();

  ActiveMqOptions secondOptions;
  // The second broker starts on the port brokerdrain has been retrying, so its next attempt
  // connects and subscribes.
  secondOptions.stompPort = 61614;
  ActiveMq second(secondOptions);
  ASSERT_TRUE(waitForText(kLogFile,
                          "[SUBSCRIBED] Listening on " + kQueue + " (tcp://127.0.0.1:61614)", 20s))
      << logText();
  second.send(kQueue, {"c2Vjb25k"});
  first.send(kQueue, {"dGhpcmQ="});
  ASSERT_TRUE(waitForFiles(3)) << logText();
  EXPECT_EQ(contents(), (std::multiset<std::string>{"first", "second", "third"}));
  // Only the message sent through the second broker has its port in the file name; the other two
  // came from the first broker.
  auto files = messageFiles();
  EXPECT_EQ(std::count_if(files.begin(), files.end(),
                          [](const fs::path& f) {
                            return f.filename().string().find("_127.0.0.1_61614_") !=
                                   std::string::npos;
                          }),
            1);
}

// The threads of process `pid`.
std::size_t threadsOf(pid_t pid) {
  // Counts the entries of /proc/<pid>/task, which has one entry per thread.
  return std::distance(fs::directory_iterator("/proc/" + std::to_string(pid) + "/task"),
                       fs::directory_iterator());
}

// A broker whose name lookup hangs must not delay the broker given by address, and its retries
// must not pile up lookup threads.
TEST(BrokerdrainE2e, ANameLookupThatHangsHoldsUpNoOtherBroker) {
  ActiveMq amq;
  // A name server that never answers: nothing listens at 127.0.0.53 and its queries are
  // dropped on arrival, so glibc hears no refusal and waits its whole time-out, here 30 s,
  // longer than a connect may take.
  InboundDrop silentNameServer("ip daddr 127.0.0.53 meta l4proto '{ udp, tcp }'");
  writeFile(scratch() / "resolv.conf", "nameserver 127.0.0.53\noptions timeout:30 attempts:1\n");
  // The bind mount makes every process in the sandbox use the silent name server. getent below
  // proves a lookup outlasts 2 s: timeout exits with 124 when it has to stop the command.
  mustSh("mount --bind " + (scratch() / "resolv.conf").string() + " /etc/resolv.conf");
  EXPECT_EQ(sh("timeout 2 getent ahosts mq.hangs.example").status, 124) << "the lookup ended";

  const std::string hanging = "tcp://mq.hangs.example:61613";
  Process drain = startDrain(configText({hanging, "tcp://127.0.0.1:61613"}));
  // The broker given by address connects at once, its messages become files at once.
  ASSERT_TRUE(
      waitForText(kLogFile, "[SUBSCRIBED] Listening on " + kQueue + " (tcp://127.0.0.1:61613)", 5s))
      << logText();
  amq.send(kQueue, {"Zmlyc3Q="});
  // A 3 s limit, well inside the hanging broker's 10 s connect limit, shows the two brokers do not
  // wait on each other.
  ASSERT_TRUE(waitForFiles(1, 3s)) << logText();
  EXPECT_EQ(countOf(logText(), "[ERROR] Could not connect to " + hanging), 0u)
      << "the lookup was meant to be still under way";
  // The thread count while one lookup is still in progress; it is the baseline for the retry
  // below.
  const std::size_t threads = threadsOf(drain.pid());

  // The name's attempt gives up at the 10 s connect limit; the next one, 5 s later, waits for
  // the same lookup rather than starting another thread.
  ASSERT_TRUE(waitForText(kLogFile,
                          "[ERROR] Could not connect to " + hanging +
                              ": dial tcp mq.hangs.example:61613: i/o timeout\n",
                          15s))
      << logText();
  ASSERT_TRUE(waitForText(kLogFile, "[CONNECT] Attempting connection to " + hanging, 8s, 2))
      << logText();
  // Gives any new thread half a second to appear before counting again.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(threadsOf(drain.pid()), threads);
  amq.send(kQueue, {"c2Vjb25k"});
  ASSERT_TRUE(waitForFiles(2, 3s)) << logText();
  EXPECT_EQ(contents(), (std::multiset<std::string>{"first", "second"}));
  EXPECT_EQ(countOf(logText(), "[DISCONNECT]"), 0u) << logText();
}

TEST(BrokerdrainE2e, BrokerRestartReconnectsAndResubscribes) {
  ActiveMq amq;
  Process drain = startDrain(configText({"tcp://127.0.0.1:61613"}));
  ASSERT_TRUE(waitForText(kLogFile, "[SUBSCRIBED]", 20s)) << logText();
  amq.kill();
  ASSERT_TRUE(waitForText(kLogFile, "[CLEANUP] Closing connection to tcp://127.0.0.1:61613", 10s))
      << logText();
  std::string log = logText();
  EXPECT_NE(log.find("[STOMP] Connection to 127.0.0.1:61613 lost: "), std::string::npos) << log;
  auto disconnect =
      log.find("[DISCONNECT] Lost connection to tcp://127.0.0.1:61613, retrying...\n");
  ASSERT_NE(disconnect, std::string::npos) << log;
  // The DISCONNECT line must come before CLEANUP closes the connection.
  EXPECT_LT(disconnect, log.find("[CLEANUP]"));
  amq.start();
  // This waits for the second SUBSCRIBED in the log, which this test never removes, so it is the
  // one after the restart.
  ASSERT_TRUE(waitForText(kLogFile, "[SUBSCRIBED]", 30s, 2)) << logText();
  EXPECT_GE(countOf(logText(), "[CONNECT] Attempting connection to tcp://127.0.0.1:61613"), 2u);
  amq.send(kQueue, {"YWdhaW4="});
  ASSERT_TRUE(waitForFiles(1)) << logText();
  EXPECT_EQ(contents(), std::multiset<std::string>{"again"});
}

// The broker is paused, not killed, and the expected reason is a heart-beat time-out, not a lost
// socket.
TEST(BrokerdrainE2e, SilentBrokerIsDetectedThroughHeartBeats) {
  ActiveMq amq;
  Process drain = startDrain(configText({"tcp://127.0.0.1:61613"}));
  ASSERT_TRUE(waitForText(kLogFile, "[SUBSCRIBED]", 20s)) << logText();
  auto stopped = std::chrono::steady_clock::now();
  amq.pause();
  // Nothing arrives for twice the 10 s interval plus 5 s of grace.
  ASSERT_TRUE(waitForText(kLogFile, "[DISCONNECT] Lost connection to tcp://127.0.0.1:61613", 40s))
      << logText();
  auto after = std::chrono::steady_clock::now() - stopped;
  // Shows the loss was not noticed early: close to the 25 s limit, with a second of slack for
  // timing.
  EXPECT_GE(after, 24s);
  EXPECT_NE(logText().find("[STOMP] Connection to 127.0.0.1:61613 lost: heart-beat time-out"),
            std::string::npos)
      << logText();
  amq.resume();
  ASSERT_TRUE(waitForText(kLogFile, "[SUBSCRIBED]", 40s, 2)) << logText();
}

// Peak resident memory of a running process, in bytes.
std::size_t peakMemory(pid_t pid) {
  std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("VmHWM:");
  // VmHWM is given in kB. stoul skips the leading spaces and stops at " kB"; 0 means the line was
  // missing.
  return at == std::string::npos ? 0 : std::stoul(status.substr(at + 6)) * 1024;
}

// A frozen output disk blocks writing for longer than both heart-beat limits. The broker link must
// stay up, and every message must be written once the disk thaws.
TEST(BrokerdrainE2e, OutputDiskStalledPastTheHeartBeatTimeOutLosesNothing) {
  ActiveMq amq;
  // The output folder on ext4 in a loop device, since tmpfs cannot be frozen.
  const fs::path out = scratch() / "out";
  // Creates a 64 MiB image, formats it, and loop-mounts it at out. lost+found is removed because
  // messageFiles skips only names that start with a dot.
  mustSh("truncate -s 64M " + (scratch() / "out.img").string() + " && mkfs.ext4 -q " +
         (scratch() / "out.img").string() + " && mkdir -p " + out.string() + " && mount -o loop " +
         (scratch() / "out.img").string() + " " + out.string() + " && rmdir " + out.string() +
         "/lost+found");
  Process drain = startDrain(configText({"tcp://127.0.0.1:61613"}));
  ASSERT_TRUE(waitForText(kLogFile, "[SUBSCRIBED]", 20s)) << logText();
  amq.send(kQueue, {"before"});
  ASSERT_TRUE(waitForFiles(1)) << logText();

  // Unfreezes on every way out of the test, a failed ASSERT included, so the folder is never left
  // frozen.
  struct Thaw {
    std::string dir;
    ~Thaw() { sh("fsfreeze -u " + dir); }
  } thaw{out.string()};
  mustSh("fsfreeze -f " + out.string());
  std::multiset<std::string> sent{"before"};
  std::vector<std::string> bodies;
  // These 300 bodies are queued while nothing can be written.
  for (int i = 0; i < 300; ++i) bodies.push_back("stalled-" + std::to_string(i));
  sent.insert(bodies.begin(), bodies.end());
  amq.send(kQueue, bodies);
  // Longer than our 25 s without anything read and the broker's 15 s without our beats.
  std::this_thread::sleep_for(40s);
  EXPECT_EQ(countOf(logText(), "[DISCONNECT]"), 0u) << logText();
  mustSh("fsfreeze -u " + out.string());

  // 301: the one message sent before the freeze plus the 300 sent during it.
  ASSERT_TRUE(waitForFiles(301, 60s)) << messageFiles().size() << "\n" << logText();
  EXPECT_EQ(contents(), sent);
  EXPECT_EQ(countOf(logText(), "[DISCONNECT]"), 0u) << logText();
  // Only one CONNECT in the whole log, so the stall never caused a reconnection.
  EXPECT_EQ(countOf(logText(), "[CONNECT]"), 1u);
}

// How the output folder is made unwritable for a while, and the cause brokerdrain logs.
struct Outage {
  // The cause that brokerdrain logs for the failed write; it is matched at the start of the retry
  // text.
  std::string reason;
  // begin and end receive brokerdrain's pid, for outages that are applied to the process itself,
  // such as a descriptor limit.
  std::function<void(pid_t)> begin;
  std::function<void(pid_t)> end;
};

// Messages sent before, during and after a spell in which no message file can be written:
// each becomes exactly one file, nothing is written during the spell, and the spell is told
// once when it begins and once when it ends; the broker link stays up throughout.
// With `scrape`, the metrics (on 127.0.0.1:9464) say so meanwhile.
void drainThrough(ActiveMq& amq, Process& drain, const Outage& outage, bool scrape = false) {
  ASSERT_TRUE(waitForText(kLogFile, "[SUBSCRIBED]", 20s)) << logText();
  std::multiset<std::string> sent;
  // Each stage sends n bodies named stage-i and records them as expected contents.
  auto send = [&](const std::string& stage, int n) {
    std::vector<std::string> bodies;
    for (int i = 0; i < n; ++i) bodies.push_back(stage + "-" + std::to_string(i));
    amq.send(kQueue, bodies);
    sent.insert(bodies.begin(), bodies.end());
  };
  send("before", 5);
  ASSERT_TRUE(waitForFiles(5)) << logText();
  // Also waits for five FILE_WRITTEN lines, so the log is complete before the outage begins.
  ASSERT_TRUE(waitForText(kLogFile, "[FILE_WRITTEN]", 5s, 5));

  outage.begin(drain.pid());
  send("during", 40);
  // One message runs into the outage. brokerdrain then holds it and takes no more, so the other
  // "during" bodies stay queued.
  ASSERT_TRUE(waitForText(kLogFile, "[ERROR] Failed to write message to file: ", 10s)) << logText();
  std::this_thread::sleep_for(2500ms);  // a few attempts, every second
  std::string log = logText();
  EXPECT_NE(log.find(outage.reason + "; the message is kept and tried again every 1 s, taking no "
                                     "more messages until it is written\n"),
            std::string::npos)
      << log;
  // Retries every second must not add ERROR lines.
  EXPECT_EQ(countOf(log, "[ERROR]"), 1u) << log;
  // Still the five files from before the outage. A temporary file would also be counted here,
  // since only dot names are skipped.
  EXPECT_EQ(messageFiles().size(), 5u);
  const std::string up = "brokerdrain_broker_up{broker=\"tcp://127.0.0.1:61613\"} 1\n";
  if (scrape) {
    const std::string text = httpGet("http://127.0.0.1:9464/metrics").second;
    EXPECT_NE(text.find("\nbrokerdrain_output_up 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find(up), std::string::npos) << text;
  }

  outage.end(drain.pid());
  send("after", 5);
  // 50 = 5 before + 40 during + 5 after.
  ASSERT_TRUE(waitForFiles(50)) << messageFiles().size() << "\n" << logText();
  ASSERT_TRUE(waitForText(kLogFile, "[FILE_WRITTEN]", 10s, 50)) << logText();
  EXPECT_EQ(contents(), sent);
  for (const auto& f : messageFiles()) EXPECT_NE(f.extension(), ".tmp") << f;
  log = logText();
  EXPECT_EQ(countOf(log, "[ERROR]"), 1u) << log;
  // The recovery is logged once, with the number of failed attempts and how long they lasted.
  EXPECT_TRUE(
      std::regex_search(log, std::regex(R"(\[RESUMED\] Message file written after \d+ )"
                                        R"(failed attempts in \d+ s; taking messages again)")))
      << log;
  EXPECT_EQ(countOf(log, "[RESUMED]"), 1u);
  EXPECT_EQ(countOf(log, "[DISCONNECT]"), 0u);
  if (scrape) {
    const std::string text = httpGet("http://127.0.0.1:9464/metrics").second;
    EXPECT_NE(text.find("\nbrokerdrain_output_up 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find(up), std::string::npos) << text;
  }
}

// dd fills the 1 MiB tmpfs until it stops for lack of space, so it runs through sh and not mustSh.
// Removing the filler frees the space again, and its dot name keeps it out of messageFiles.
TEST(BrokerdrainE2e, FullOutputDiskLosesNothingAndWritesEachMessageOnce) {
  ActiveMq amq;
  const fs::path out = scratch() / "out";
  fs::create_directories(out);
  mustSh("mount -t tmpfs -o size=1m tmpfs " + out.string());
  Process drain =
      startDrain(configText({"tcp://127.0.0.1:61613"}) + "metricsListen: 127.0.0.1:9464\n");
  const std::string filler = (out / ".filler").string();
  drainThrough(amq, drain,
               {.reason = "No space left on device",
                .begin = [&](pid_t) { sh("dd if=/dev/zero of=" + filler + " bs=4k"); },
                .end = [&](pid_t) { fs::remove(filler); }},
               true);
}

// Mode 0555 takes write permission away from the folder. It has an effect only because brokerdrain
// runs as nobody, who owns out and the log folder.
TEST(BrokerdrainE2e, OutputFolderMadeReadOnlyLosesNothing) {
  ActiveMq amq;
  const fs::path out = scratch() / "out";
  Process drain = startDrainAsNobody(configText({"tcp://127.0.0.1:61613"}), {kLogDir, out});
  drainThrough(amq, drain,
               {.reason = "Permission denied",
                .begin = [&](pid_t) { fs::permissions(out, static_cast<fs::perms>(0555)); },
                .end = [&](pid_t) { fs::permissions(out, static_cast<fs::perms>(0755)); }});
}

// The lowest descriptor number free in process `pid`: with the limit there, the next file
// it opens fails with "Too many open files".
int lowestFreeDescriptor(pid_t pid) {
  // Collects the open descriptors from /proc/<pid>/fd and returns the first gap. Example: with 0,
  // 1, 2 and 4 open it returns 3, and a soft limit of 3 makes the next open fail, because it would
  // need descriptor 3.
  std::set<int> used;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    used.insert(std::stoi(e.path().filename().string()));
  int free = 0;
  while (used.count(free)) ++free;
  return free;
}

TEST(BrokerdrainE2e, NoDescriptorLeftLosesNothing) {
  ActiveMq amq;
  Process drain = startDrain(configText({"tcp://127.0.0.1:61613"}));
  // The soft limit only: the sandbox may not raise a hard limit again.
  auto limit = [](pid_t pid, int n) {
    // After the colon nothing follows, so prlimit sets soft limit n and leaves the hard limit
    // unchanged.
    mustSh("prlimit --pid " + std::to_string(pid) + " --nofile=" + std::to_string(n) + ":");
  };
  drainThrough(amq, drain,
               {.reason = "Too many open files",
                .begin = [&](pid_t pid) { limit(pid, lowestFreeDescriptor(pid)); },
                .end = [&](pid_t pid) { limit(pid, 4096); }});
}

// Five runs are each stopped by SIGTERM or SIGINT while messages are still queued. A final run
// then drains the rest, and every body must end up in exactly one file.
TEST(BrokerdrainE2e, StopsLoseNothingTheBrokerSent) {
  ActiveMq amq;
  std::vector<std::string> bodies;
  // 20,000 queued, and 5,000 more before each later run, so that every stop comes while
  // messages wait.
  auto queueMore = [&](int n) {
    std::vector<std::string> more;
    for (int i = 0; i < n; ++i) more.push_back("queued-" + std::to_string(bodies.size() + i));
    amq.send(kQueue, more);
    bodies.insert(bodies.end(), more.begin(), more.end());
  };
  queueMore(20000);
  // Random delays of 0 to 79 ms vary the moment of each stop.
  std::mt19937 random(std::random_device{}());
  std::size_t round = 0;
  for (int sig : {SIGTERM, SIGINT, SIGTERM, SIGINT, SIGTERM}) {
    // Each round after the first queues 5,000 more bodies, so the queue is never empty when the
    // stop comes.
    if (++round > 1) queueMore(5000);
    Process drain = startDrain(configText({"tcp://127.0.0.1:61613"}));
    // The log keeps earlier runs' lines, so this run's SUBSCRIBED is occurrence number `round`.
    ASSERT_TRUE(waitForText(kLogFile, "[SUBSCRIBED]", 20s, round)) << logText();
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 80));
    drain.signal(sig);
    EXPECT_EQ(drain.wait(30s), 128 + sig);  // ended by the signal, as without a handler
    // This run's lines (the log may have been rolled over meanwhile).
    const std::string log = logText();
    // The last [START] marks the run that was just stopped; everything before it belongs to
    // earlier runs.
    const std::string run = log.substr(log.rfind("[START]"));
    const std::string name = sig == SIGINT ? "SIGINT" : "SIGTERM";
    ASSERT_NE(run.find("[STOP] " + name +
                       ": taking no new messages; writing what the brokers have sent (up to 10 "
                       "s for each broker's receipt), then ending. A second signal ends at once\n"),
              std::string::npos)
        << run.substr(run.size() - std::min<std::size_t>(run.size(), 3000));
    EXPECT_EQ(countOf(run,
                      "[STOP] Closed the connection to tcp://127.0.0.1:61613 after its last "
                      "message\n"),
              1u);
    EXPECT_TRUE(run.ends_with("[STOP] Every message received has been written; ending\n"))
        << run.substr(run.size() - std::min<std::size_t>(run.size(), 3000));
    std::cout << "stop " << round << " after " << messageFiles().size() << " files\n";
    EXPECT_LT(messageFiles().size(), bodies.size());  // the stop came while messages waited
  }

  // A final run, never stopped, drains whatever is left in the queue.
  Process drain = startDrain(configText({"tcp://127.0.0.1:61613"}));
  ASSERT_TRUE(waitForFiles(bodies.size(), 60s)) << messageFiles().size();
  std::this_thread::sleep_for(500ms);  // nothing more comes
  const auto written = contents();
  std::string missing, twice;
  // Lists the bodies that are missing or written more than once, so a failure names them.
  for (const auto& b : bodies)
    if (written.count(b) == 0)
      missing += " " + b;
    else if (written.count(b) > 1)
      twice += " " + b;
  // Equal sizes also rule out contents that were never sent.
  EXPECT_EQ(written.size(), bodies.size());
  EXPECT_EQ(missing, "");
  EXPECT_EQ(twice, "");
}

// What became of the queued bodies after runs of brokerdrain that were each killed (SIGKILL)
// at a random moment, ten times, and a last run that drains the rest.
struct KillTally {
  // lost and twice come from countDelivery against the sent bodies. redeliveries counts the
  // REDELIVERED lines across all runs.
  std::size_t sent = 0, lost = 0, twice = 0, redeliveries = 0;
  std::size_t filesAtLastKill = 0;
  std::size_t leftTemporary = 0;  // files cut short by a kill, never renamed
};

// Queues 20,000 bodies once and kills ten runs, each 10 to 109 ms after it subscribes. An eleventh
// run then drains until the file count stays the same for four checks 250 ms apart. settings is
// appended to the config.
KillTally drainThroughKills(ActiveMq& amq, const std::string& settings) {
  std::vector<std::string> bodies;
  for (int i = 0; i < 20000; ++i) bodies.push_back("kill-" + std::to_string(i));
  amq.send(kQueue, bodies);
  // The log holds every run's lines: no roll-over meanwhile.
  const std::string config = std::regex_replace(configText({"tcp://127.0.0.1:61613"}),
                                                std::regex("maxSize: 10"), "maxSize: 200") +
                             settings;
  std::mt19937 random(std::random_device{}());
  for (std::size_t round = 1; round <= 10; ++round) {
    Process drain = startDrain(config);
    EXPECT_TRUE(waitForText(kLogFile, "[SUBSCRIBED]", 20s, round)) << round;
    std::this_thread::sleep_for(std::chrono::milliseconds(10 + random() % 100));
    drain.signal(SIGKILL);
    EXPECT_EQ(drain.wait(10s), 128 + SIGKILL);
    std::cout << "kill " << round << " after " << messageFiles().size() << " files\n";
  }
  // filesAtLastKill is taken before the final run, to show the kills came while messages waited.
  KillTally tally{.sent = bodies.size(), .filesAtLastKill = messageFiles().size()};
  Process drain = startDrain(config);
  EXPECT_TRUE(waitForText(kLogFile, "[SUBSCRIBED]", 20s, 11));
  // Done once the queue has been empty for a while.
  std::size_t files = 0;
  // quiet counts consecutive checks with an unchanged file count; any change resets it to 0.
  for (int quiet = 0; quiet < 4;) {
    std::this_thread::sleep_for(250ms);
    const std::size_t now = messageFiles().size();
    quiet = now == files ? quiet + 1 : 0;
    files = now;
  }
  // Temporary files left by kills are counted and then removed before contents() is read, so they
  // are not taken for messages.
  for (const auto& f : messageFiles())
    if (f.extension() == ".tmp") {
      ++tally.leftTemporary;
      fs::remove(f);
    }
  const auto delivery = countDelivery(bodies, contents());
  tally.lost = delivery.missing;
  tally.twice = delivery.extra;
  tally.redeliveries = countOf(logText(), "[REDELIVERED] From tcp://127.0.0.1:61613: message ");
  std::cout << tally.sent << " sent, " << tally.lost << " lost, " << tally.twice
            << " written twice, " << tally.redeliveries << " redeliveries logged, "
            << tally.leftTemporary << " temporary files left by kills\n";
  return tally;
}

// With client acknowledgement a message is acknowledged only once its file is in place, so
// a kill loses nothing; what the broker delivers again may be written twice, and is logged.
TEST(BrokerdrainE2e, ClientAcknowledgementLosesNothingToKills) {
  ActiveMq amq;
  // Individual client acknowledgement, with fsync turned on.
  const KillTally tally = drainThroughKills(amq, "ack: client-individual\nfsync: true\n");
  EXPECT_LT(tally.filesAtLastKill, tally.sent) << "every kill should come while messages wait";
  EXPECT_EQ(tally.lost, 0u);
  // Each duplicate file must be matched by a logged redelivery.
  EXPECT_LE(tally.twice, tally.redeliveries);
  const std::string log = logText();
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(\[REDELIVERED\] From tcp://127\.0\.0\.1:61613: message \S+ was )"
                      R"(delivered before and may already be in a file\n)")));
  EXPECT_EQ(countOf(log, "[ERROR]"), 0u) << log.substr(0, 3000);
}

// A stop with client acknowledgement acknowledges every file written before its DISCONNECT
// and leaves the rest with the broker: the next run writes nothing twice.
TEST(BrokerdrainE2e, ClientAcknowledgedStopsWriteNothingTwice) {
  ActiveMq amq;
  std::vector<std::string> bodies;
  for (int i = 0; i < 10000; ++i) bodies.push_back("stop-" + std::to_string(i));
  amq.send(kQueue, bodies);
  const std::string config = configText({"tcp://127.0.0.1:61613"}) + "ack: client-individual\n";
  std::mt19937 random(std::random_device{}());
  for (std::size_t round = 1; round <= 3; ++round) {
    Process drain = startDrain(config);
    ASSERT_TRUE(waitForText(kLogFile, "[SUBSCRIBED]", 20s, round)) << logText();
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 100));
    drain.signal(SIGTERM);
    EXPECT_EQ(drain.wait(30s), 128 + SIGTERM);
    const std::string log = logText();
    const std::string run = log.substr(log.rfind("[START]"));
    EXPECT_NE(run.find("[STOP] SIGTERM: taking no new messages; acknowledging every message "
                       "written and leaving the rest with the brokers, then ending. A second "
                       "signal ends at once\n"),
              std::string::npos)
        << run.substr(run.size() - std::min<std::size_t>(run.size(), 3000));
    EXPECT_TRUE(run.ends_with("[STOP] Every message received has been written; ending\n"));
    std::cout << "stop " << round << " after " << messageFiles().size() << " files\n";
  }
  // Checked once after all three stops, not after each round.
  EXPECT_LT(messageFiles().size(), bodies.size()) << "every stop should come while messages wait";
  Process drain = startDrain(config);
  ASSERT_TRUE(waitForFiles(bodies.size(), 60s)) << messageFiles().size();
  std::this_thread::sleep_for(500ms);  // nothing more comes
  const auto written = contents();
  const auto delivery = countDelivery(bodies, written);
  EXPECT_EQ(delivery.missing, 0u);
  // No extras: everything written before each stop was acknowledged, so the next run received none
  // of it again.
  EXPECT_EQ(delivery.extra, 0u);
  EXPECT_EQ(written.size(), bodies.size());
}

// With auto acknowledgement what was taken from the socket and not yet written is lost at a
// kill: at most the 16 buffered, one read and the socket's buffer, for each kill.
TEST(BrokerdrainE2e, AutoAcknowledgementLosesWhatAKillCatches) {
  ActiveMq amq;
  // No bound on loss is asserted here; the counts are recorded as test properties for the report.
  const KillTally tally = drainThroughKills(amq, "");
  ::testing::Test::RecordProperty("lost", static_cast<int>(tally.lost));
  ::testing::Test::RecordProperty("writtenTwice", static_cast<int>(tally.twice));
  ::testing::Test::RecordProperty("filesAtLastKill", static_cast<int>(tally.filesAtLastKill));
  EXPECT_EQ(countOf(logText(), "[ERROR]"), 0u);
}

// Stops a run whose one message cannot be written. SIGTERM alone must leave it retrying, and a
// second signal must end it at once.
TEST(BrokerdrainE2e, ASecondSignalEndsTheStopAtOnce) {
  ActiveMq amq;
  const fs::path out = scratch() / "out";
  fs::create_directories(out);
  mustSh("mount -t tmpfs -o size=1m tmpfs " + out.string());
  Process drain = startDrain(configText({"tcp://127.0.0.1:61613"}));
  ASSERT_TRUE(waitForText(kLogFile, "[SUBSCRIBED]", 20s)) << logText();
  // Filling the 1 MiB tmpfs makes the single message unwritable, so the stop that SIGTERM begins
  // can never finish.
  sh("dd if=/dev/zero of=" + (out / ".filler").string() + " bs=4k");
  amq.send(kQueue, {"stuck"});
  ASSERT_TRUE(waitForText(kLogFile, "[ERROR] Failed to write message to file: ", 10s));
  drain.signal(SIGTERM);
  ASSERT_TRUE(waitForText(kLogFile, "[STOP] SIGTERM: ", 5s));
  // wait returns no value while the process is still running. 1.5 s is long enough for at least
  // one retry after the stop, at one retry per second.
  EXPECT_FALSE(drain.wait(1500ms).has_value());  // the write is still tried
  const auto second = std::chrono::steady_clock::now();
  drain.signal(SIGINT);
  EXPECT_EQ(drain.wait(5s), 128 + SIGINT);
  EXPECT_LT(std::chrono::steady_clock::now() - second, 1s);
  // The normal end of a stop is never logged.
  EXPECT_EQ(countOf(logText(), "Every message received has been written"), 0u);
}

TEST(BrokerdrainE2e, MessageOver64MiBBecomesAFileInBoundedMemory) {
  ActiveMqOptions big;
  // A larger broker heap so it can hold a 70 MiB message.
  big.heap = "1g";
  ActiveMq amq(big);
  Process drain = startDrain(configText({"tcp://127.0.0.1:61613"}));
  ASSERT_TRUE(waitForText(kLogFile, "[SUBSCRIBED]", 20s)) << logText();
  const std::size_t before = peakMemory(drain.pid());
  // Not Base64 (the "!"), so it is written as received.
  std::string body(70u << 20, 'L');
  body += '!';
  amq.send(kQueue, {body, "after"});
  ASSERT_TRUE(waitForFiles(2, 120s)) << logText().substr(0, 4000);
  ASSERT_TRUE(waitForText(kLogFile, "[FILE_WRITTEN]", 10s, 2));
  EXPECT_EQ(contents(), (std::multiset<std::string>{body, "after"}));
  EXPECT_EQ(countOf(logText(), "[DISCONNECT]"), 0u);
  // Growth of peak resident memory since before the send. Staying under five times the body size
  // bounds how much brokerdrain buffers.
  const std::size_t grown = peakMemory(drain.pid()) - before;
  std::cout << "peak memory grew by " << grown / 1048576 << " MiB for a " << body.size() / 1048576
            << " MiB message\n";
  EXPECT_LT(grown, 5 * body.size());
}

// Adds a TLS connector on port 61614 that uses the test PKI's key store.
ActiveMqOptions withTls(const TestPki& pki) {
  ActiveMqOptions o;
  o.tls = ActiveMqOptions::TlsConnector{61614, pki.keyStore, pki.keyStorePassword};
  return o;
}

TEST(BrokerdrainE2e, TlsDeliversWhileWrongNamesAndOtherSchemesAreRefused) {
  const TestPki pki = makeTestPki(scratch() / "pki");
  ActiveMq amq(withTls(pki));
  // Three entries for the same TLS port: one named by localhost, one by IP address, and one with a
  // scheme that is not accepted. Only the first can connect.
  Process drain = startDrain(configText({"stomp+ssl://localhost:61614", "ssl://127.0.0.1:61614",
                                         "tls://127.0.0.1:61614"}) +
                             "caFile: " + pki.caFile.string() + "\n");
  ASSERT_TRUE(waitForText(
      kLogFile, "[SUBSCRIBED] Listening on " + kQueue + " (stomp+ssl://localhost:61614)", 20s))
      << logText();
  amq.send(kQueue, {"TWFu", "plain"});
  ASSERT_TRUE(waitForFiles(2)) << logText();
  EXPECT_EQ(contents(), (std::multiset<std::string>{"Man", "plain"}));
  // In the file name, "://" becomes "___" and the "+" of the scheme stays.
  for (const auto& f : messageFiles())
    EXPECT_TRUE(std::regex_match(
        f.filename().string(),
        std::regex(R"(msg_\d{8}_\d{6}_stomp\+ssl___localhost_61614_[-0-9a-f]{36}\.json)")))
        << f;

  // The certificate names localhost, not 127.0.0.1: refused, and tried again 5 s later.
  const std::string mismatch =
      "[ERROR] Could not connect to ssl://127.0.0.1:61614: tls handshake with 127.0.0.1:61614: "
      "certificate verify failed";
  // Two refusals show that the IP entry is tried again after the first one.
  ASSERT_TRUE(waitForText(kLogFile, mismatch, 20s, 2)) << logText();
  EXPECT_NE(logText().find("IP address mismatch\n"), std::string::npos) << logText();
  EXPECT_EQ(countOf(logText(), "[CONNECTED] Connected to ssl://127.0.0.1:61614"), 0u);

  // Any other scheme is told once and never dialled.
  EXPECT_EQ(countOf(logText(),
                    "[ERROR] Broker entry \"tls://127.0.0.1:61614\" has the scheme "
                    "tls://, not tcp://, ssl:// or stomp+ssl://; no consumer runs "
                    "for it\n"),
            1u)
      << logText();
  EXPECT_EQ(countOf(logText(), "Attempting connection to tls://"), 0u);
}

TEST(BrokerdrainE2e, BrokerCertificateFromAnUntrustedCaIsRefusedAndRetried) {
  const TestPki pki = makeTestPki(scratch() / "pki");
  ActiveMq amq(withTls(pki));
  const std::string refused =
      "[ERROR] Could not connect to ssl://localhost:61614: tls handshake with localhost:61614: "
      "certificate verify failed";
  {
    // Trusting another CA only.
    Process drain = startDrain(configText({"ssl://localhost:61614"}) +
                               "caFile: " + pki.otherCaFile.string() + "\n");
    // The log is not removed between runs, so two refusals here and three in the next block count
    // the total so far.
    ASSERT_TRUE(waitForText(kLogFile, refused, 20s, 2)) << logText();
  }
  {
    // Trusting the system's store, which has never heard of the test CA.
    Process drain = startDrain(configText({"ssl://localhost:61614"}));
    ASSERT_TRUE(waitForText(kLogFile, refused, 20s, 3)) << logText();
  }
  const std::string log = logText();
  EXPECT_GE(countOf(log, "[CONNECT] Attempting connection to ssl://localhost:61614\n"), 3u);
  EXPECT_EQ(countOf(log, "[CONNECTED]"), 0u) << log;
}

// Each case must make brokerdrain exit with 1 and write a single line, either to standard error or
// to the log.
TEST(BrokerdrainE2e, StartupFailuresWriteOneLineAndExit1) {
  struct Case {
    const char* name;
    std::optional<std::string> config;  // nothing: no config.yaml at all
    std::string line;
    // True when the failure comes after the log has been opened, so the line goes to the log file
    // and not to standard error.
    bool inLogFile;
  };
  const std::string out = (scratch() / "out").string();
  // In "not UTF-8", offset 21 is the length of "queueName: /queue/caf" (11 + 10 characters), where
  // the 0xe9 byte sits. Only the last case gets as far as the log.
  const Case cases[] = {
      {"missing file", std::nullopt,
       "Error reading config file: open config.yaml: No such file or directory", false},
      {"bad value", "log:\n  dir: /mnt/logs\n  maxSize: ten\n",
       "Error parsing config file: ", false},
      {"bad YAML", "brokers: [unclosed\n", "Error parsing config file: ", false},
      {"not UTF-8", "queueName: /queue/caf\xe9\nlog:\n  dir: /mnt/logs\n  name: x\n",
       "Error parsing config file: line 1: invalid UTF-8 (byte 0xe9 at offset 21)", false},
      {"empty log dir", "log:\n  name: x\nfileOutput:\n  dir: " + out + "\n",
       "Failed to create log directory: mkdir : No such file or directory", false},
      {"log dir under a file", "log:\n  dir: /mnt/blocker/logs\n  name: x\n",
       "Failed to create log directory: mkdir /mnt/blocker/logs: Not a directory", false},
      {"empty output dir", "log:\n  dir: /mnt/logs\n  name: x\n",
       "Failed to create output directory: mkdir : No such file or directory", true},
  };
  writeFile(scratch() / "blocker", "a file, not a folder");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts with no config, no logs folder and no stderr file, so nothing carries over
    // from the previous case.
    fs::remove(scratch() / "config.yaml");
    fs::remove_all(scratch() / "logs");
    fs::remove(scratch() / "stderr.txt");
    if (c.config) writeFile(scratch() / "config.yaml", *c.config);
    Process drain({BROKERDRAIN_BIN}, ProcessOptions{.cwd = scratch(),
                                                    .stdoutFile = scratch() / "stdout.txt",
                                                    .stderrFile = scratch() / "stderr.txt"});
    EXPECT_EQ(drain.wait(10s), 1);
    std::string err = readFile(scratch() / "stderr.txt");
    if (c.inLogFile) {
      EXPECT_EQ(err, "");
      std::string log = readFile(scratch() / "logs" / "x.log");
      EXPECT_TRUE(std::regex_match(
          log, std::regex(kPrefix +
                          std::regex_replace(c.line, std::regex(R"([\[\]().])"), R"(\$&)") + "\n")))
          << log;
    } else {
      // Exactly one line on standard error, and no log file created.
      EXPECT_EQ(countOf(err, "\n"), 1u) << err;
      EXPECT_TRUE(std::regex_search(err, std::regex("^" + kPrefix))) << err;
      EXPECT_NE(err.find(c.line), std::string::npos) << err;
      EXPECT_FALSE(fs::exists(scratch() / "logs" / "x.log"));
    }
  }
}

// The log folder is left as root's while brokerdrain runs as nobody. Whether or not the output
// folder could be created, the start must fail with the log's reason.
TEST(BrokerdrainE2e, ALogThatCannotBeOpenedEndsTheStartWithItsReason) {
  // The log folder is root's, brokerdrain runs as nobody: the folder exists but cannot be
  // written. Whether or not the output folder could be made, nothing goes unsaid.
  const fs::path ownOut = scratch() / "own" / "out";
  const fs::path rootsOut = scratch() / "roots" / "out";
  for (const fs::path& out : {ownOut, rootsOut}) {
    SCOPED_TRACE(out);
    std::string config = configText({"tcp://127.0.0.1:61613"});
    // Replaces the default output folder with this round's. "own" is handed to nobody; "roots"
    // stays root's.
    config.replace(config.find((scratch() / "out").string()), (scratch() / "out").string().size(),
                   out.string());
    fs::create_directories(kLogDir);
    fs::create_directories(rootsOut.parent_path());
    fs::remove(scratch() / "stderr.txt");
    // Only ownOut's parent is handed to nobody. kLogDir, just created by root, stays root's, so
    // the log cannot be opened.
    Process drain = startDrainAsNobody(config, {ownOut.parent_path()});
    EXPECT_EQ(drain.wait(10s), 1);
    const std::string err = readFile(scratch() / "stderr.txt");
    EXPECT_TRUE(std::regex_match(err, std::regex(kPrefix + "Failed to open log file: open " +
                                                 kLogFile.string() + ": Permission denied\n")))
        << err;
    EXPECT_EQ(readFile(scratch() / "stdout.txt"), "");
    // Neither file nor folder is created, not even ownOut: the log failure ends the start before
    // the output folder is made.
    EXPECT_FALSE(fs::exists(kLogFile));
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST(BrokerdrainE2e, NoBrokersMeansWaitingQuietly) {
  // An unknown key changes nothing but is told once on standard error and once in the log.
  Process drain = startDrain(configText({}) + "queuename: typo\n");
  ASSERT_TRUE(waitForText(kLogFile, "[WAIT] No brokers configured; no messages will arrive", 10s));
  EXPECT_NE(logText().find("[START] Multi-broker ActiveMQ consumer starting with 0 brokers"),
            std::string::npos);
  EXPECT_FALSE(drain.wait(1s).has_value());  // still running
  const std::string warning = R"([WARNING] unknown key "queuename": did you mean "queueName"?)";
  EXPECT_EQ(countOf(logText(), warning), 1u) << logText();
  const std::string err = readFile(scratch() / "stderr.txt");
  EXPECT_EQ(countOf(err, warning), 1u) << err;
  // Standard error holds nothing but that one warning line.
  EXPECT_EQ(countOf(err, "\n"), 1u) << err;
}

TEST(BrokerdrainE2e, MetricsCountWhatBecameOfEachBrokersMessages) {
  ActiveMq amq;
  // Nothing listens on 61699, so its gauge must read 0 and its counters stay at 0.
  const std::string config = configText({"tcp://127.0.0.1:61613", "tcp://127.0.0.1:61699"}) +
                             "metricsListen: 127.0.0.1:9464\n";
  Process drain = startDrain(config);
  ASSERT_TRUE(waitForText(kLogFile,
                          "[SUBSCRIBED] Listening on " + kQueue + " (tcp://127.0.0.1:61613)", 20s))
      << logText();
  EXPECT_NE(logText().find("[METRICS] Serving Prometheus metrics on http://127.0.0.1:9464/metrics"),
            std::string::npos);
  // One of the three bodies is not Base64, which gives the one decode warning expected below.
  amq.send(kQueue, {"TWFu", "not base64", "d29tYW4="});
  ASSERT_TRUE(waitForFiles(3)) << logText();

  auto [code, text] = httpGet("http://127.0.0.1:9464/metrics");
  ASSERT_EQ(code, 200);
  const std::string up = "{broker=\"tcp://127.0.0.1:61613\"} ";
  const std::string down = "{broker=\"tcp://127.0.0.1:61699\"} ";
  for (const std::string& line : {
           "brokerdrain_broker_up" + up + "1\n",
           "brokerdrain_broker_up" + down + "0\n",
           "brokerdrain_messages_received_total" + up + "3\n",
           "brokerdrain_files_written_total" + up + "3\n",
           "brokerdrain_decode_warnings_total" + up + "1\n",
           "brokerdrain_write_errors_total" + up + "0\n",
           "brokerdrain_messages_received_total" + down + "0\n",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  EXPECT_EQ(text.find("password"), std::string::npos);
  writeFile(scratch() / "scrape.prom", text);
  // Runs through sh so the scrape can be fed to promtool on standard input.
  Process lint(
      {"sh", "-c", "promtool check metrics < " + (scratch() / "scrape.prom").string()},
      ProcessOptions{.stdoutFile = scratch() / "lint.txt", .stderrFile = scratch() / "lint.txt"});
  EXPECT_EQ(lint.wait(20s), 0) << readFile(scratch() / "lint.txt");
  // Only /metrics is served; any other path gets 404.
  EXPECT_EQ(httpGet("http://127.0.0.1:9464/").first, 404);

  // The broker gone: its gauge drops to 0.
  amq.kill();
  ASSERT_TRUE(waitForText(kLogFile, "[DISCONNECT] Lost connection to tcp://127.0.0.1:61613", 40s))
      << logText();
  EXPECT_NE(
      httpGet("http://127.0.0.1:9464/metrics").second.find("brokerdrain_broker_up" + up + "0\n"),
      std::string::npos);
}

// Over a thousand idle connections to the metrics port must not stop messages being written, and
// the listener must not keep a descriptor for each one.
TEST(BrokerdrainE2e, FloodOfIdleMetricsClientsCostsNoMessage) {
  ActiveMq amq;
  Process drain =
      startDrain(configText({"tcp://127.0.0.1:61613"}) + "metricsListen: 127.0.0.1:9464\n");
  ASSERT_TRUE(waitForText(kLogFile, "[SUBSCRIBED]", 20s)) << logText();
  // More idle clients than the 1,024 descriptors a service is given by default.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  // Raises this test's own soft limit to its hard limit, so it can open 1,100 sockets.
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  std::vector<int> idle;
  const sockaddr_in metrics{.sin_family = AF_INET,
                            .sin_port = htons(9464),
                            .sin_addr = {htonl(INADDR_LOOPBACK)},
                            .sin_zero = {}};
  // 1,100 non-blocking connects that never send a byte, each one an idle client.
  for (int i = 0; i < 1100; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&metrics), sizeof metrics);
    idle.push_back(fd);
  }
  std::vector<std::string> bodies;
  for (int i = 0; i < 25; ++i) bodies.push_back("flood-" + std::to_string(i));
  amq.send(kQueue, bodies);
  ASSERT_TRUE(waitForFiles(25)) << logText();
  EXPECT_EQ(contents(), std::multiset<std::string>(bodies.begin(), bodies.end()));
  EXPECT_EQ(countOf(logText(), "[ERROR]"), 0u) << logText();
  // The listener holds a few clients at most, not the flood.
  const auto held =
      std::distance(fs::directory_iterator("/proc/" + std::to_string(drain.pid()) + "/fd"),
                    fs::directory_iterator());
  // Fewer than 64 descriptors held, far below the 1,100 clients.
  EXPECT_LT(held, 64);
  for (int fd : idle) ::close(fd);
  // After the flood is closed, the endpoint still answers.
  EXPECT_EQ(httpGet("http://127.0.0.1:9464/metrics").first, 200);
}

// Help, version and -check must exit with their codes without touching the broker or creating the
// log or output folders.
TEST(BrokerdrainE2e, HelpVersionAndCheckExitWithoutConnectingOrWriting) {
  auto run = [](std::vector<std::string> args) {
    args.insert(args.begin(), BROKERDRAIN_BIN);
    fs::remove(scratch() / "stdout.txt");
    fs::remove(scratch() / "stderr.txt");
    Process p(args, ProcessOptions{.cwd = scratch(),
                                   .stdoutFile = scratch() / "stdout.txt",
                                   .stderrFile = scratch() / "stderr.txt"});
    auto status = p.wait(10s);
    // -1 when the process is still running after 10 s.
    return std::tuple(status.value_or(-1), readFile(scratch() / "stdout.txt"),
                      readFile(scratch() / "stderr.txt"));
  };
  auto [helpStatus, help, helpErr] = run({"-h"});
  EXPECT_EQ(helpStatus, 0);
  for (const char* named : {"config.yaml", "<log.dir>/<log.name>.log", "-check", "STOMP"})
    EXPECT_NE(help.find(named), std::string::npos) << named;
  // -help prints the same text as -h.
  EXPECT_EQ(std::get<1>(run({"-help"})), help);
  auto [versionStatus, version, versionErr] = run({"-version"});
  EXPECT_EQ(versionStatus, 0);
  EXPECT_TRUE(std::regex_match(version, std::regex(R"(brokerdrain \d+\.\d+\.\d+\n)"))) << version;
  auto [badStatus, badOut, badErr] = run({"-frobnicate"});
  // An unknown flag exits with 2 and prints the usage on standard error.
  EXPECT_EQ(badStatus, 2);
  EXPECT_NE(badErr.find("Usage: brokerdrain"), std::string::npos);

  // A listener where the broker would be: -check must leave it without a connection.
  int listener = listenLoopback(61613);
  ASSERT_GE(listener, 0);
  // A valid config whose broker is the listener opened above.
  writeFile(scratch() / "config.yaml", configText({"tcp://127.0.0.1:61613"}));
  auto [goodStatus, good, goodErr] = run({"-check"});
  EXPECT_EQ(goodStatus, 0) << good << goodErr;
  EXPECT_TRUE(good.ends_with("no problems found\n")) << good;
  // A broker entry without a scheme, a relative output folder and an empty prefix must all make
  // -check report problems and exit with 1.
  writeFile(scratch() / "config.yaml",
            configText({"127.0.0.1:61613"}) + "fileOutput:\n  dir: x\n  prefix: ''\n");
  auto [badCheckStatus, badCheck, badCheckErr] = run({"-check"});
  EXPECT_EQ(badCheckStatus, 1);
  EXPECT_NE(badCheck.find("problems:\n"), std::string::npos) << badCheck;
  // Neither -check run created the log folder or the output folder.
  EXPECT_FALSE(fs::exists(kLogDir));
  EXPECT_FALSE(fs::exists(scratch() / "out"));
  // poll with a 0 timeout finds no pending connection on the listener, so -check never dialled the
  // broker.
  pollfd pending{.fd = listener, .events = POLLIN, .revents = 0};
  EXPECT_EQ(::poll(&pending, 1, 0), 0);
  ::close(listener);
}

}  // namespace
