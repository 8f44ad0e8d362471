// brokerdrain.exe under Wine against real ActiveMQ brokers. Unlike the Linux end-to-end
// tests, all scenarios share one sandbox and one Wine prefix (its set-up takes 15 s), so
// they run one after another in this one process.
#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "tests/harness/activemq.h"
#include "tests/harness/process.h"
#include "tests/harness/sandbox.h"

namespace {

using namespace harness;
namespace fs = std::filesystem;

const fs::path kWine = "/usr/lib/wine/wine64";
const fs::path kPrefix = "/srv/wine";
const fs::path kDriveC = kPrefix / "drive_c";
const std::string kQueue = "/queue/drain";
const std::string kLinePrefix = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

std::vector<std::string> wineEnv() {
  // No display, and no offers to install Mono or Gecko.
  return {"WINEPREFIX=" + kPrefix.string(), "WINEDEBUG=-all",
          "WINEDLLOVERRIDES=mscoree,mshtml=", "DISPLAY=", "HOME=/srv"};
}

// A program under Wine, started in the scratch folder (Z:\mnt).
Process startUnderWine(const fs::path& exe, std::vector<std::string> args = {}) {
  std::vector<std::string> argv = {kWine.string(), exe.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return Process(argv, ProcessOptions{.cwd = scratch(),
                                      .env = wineEnv(),
                                      .stdoutFile = scratch() / "stdout.txt",
                                      .stderrFile = scratch() / "stderr.txt"});
}

class WineEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    Process boot({kWine.string(), "wineboot", "--init"},
                 ProcessOptions{.env = wineEnv(), .stderrFile = "/srv/wineboot.txt"});
    ASSERT_EQ(boot.wait(120s), 0) << readFile("/srv/wineboot.txt");
    ASSERT_TRUE(fs::is_directory(kDriveC));
  }
};

const testing::Environment* const kWineEnvironment =
    testing::AddGlobalTestEnvironment(new WineEnvironment);

class Wine : public testing::Test {
 protected:
  void SetUp() override {
    // Scenarios share the sandbox: each starts from an empty scratch folder and C: drive.
    for (const auto& e : fs::directory_iterator(scratch())) fs::remove_all(e.path());
    for (const char* top : {"drain", "Tesselware", "ProgramData/Tesselware", "blocker"})
      fs::remove_all(kDriveC / top);
  }

  Process startDrain(const std::string& config) {
    writeFile(scratch() / "config.yaml", config);
    return startUnderWine(BROKERDRAIN_EXE);
  }
};

// Log and output folders as Windows paths; `out` may hold any characters.
std::string configText(const std::string& logDir, const std::string& outDir) {
  return "brokers:\n  - tcp://127.0.0.1:61613\nqueueName: " + kQueue + "\nlog:\n  dir: " + logDir +
         "\n  name: brokerdrain\nfileOutput:\n  dir: " + outDir +
         "\n  prefix: msg\n  extension: json\n";
}

std::vector<fs::path> filesIn(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

TEST_F(Wine, MessagesBecomeFilesUnderDriveLetterAndNonAsciiFolders) {
  ActiveMq amq;
  const fs::path logFile = kDriveC / "drain" / "logs" / "brokerdrain.log";
  const fs::path outDir = kDriveC / "Tesselware" / "Données" / "été";
  Process drain = startDrain(configText(R"(C:\drain\logs)", R"(C:\Tesselware\Données\été)"));
  ASSERT_TRUE(waitForText(logFile, "[SUBSCRIBED] Listening on " + kQueue, 30s))
      << readFile(logFile) << readFile(scratch() / "stderr.txt");
  amq.send(kQueue, {"eyJ2aWxsZSI6IlF1w6liZWMifQ==", "plain text, not Base64"});
  ASSERT_TRUE(waitUntil([&] { return filesIn(outDir).size() == 2; }, 20s)) << readFile(logFile);
  ASSERT_TRUE(waitForText(logFile, "[FILE_WRITTEN]", 5s, 2));

  std::multiset<std::string> contents;
  const std::regex name(
      R"(msg_\d{8}_\d{6}_127\.0\.0\.1_61613_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.json)");
  for (const auto& f : filesIn(outDir)) {
    EXPECT_TRUE(std::regex_match(f.filename().string(), name)) << f;
    std::string text = readFile(f);
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] )")))
        << text;
    contents.insert(text.substr(std::min<std::size_t>(22, text.size())));
  }
  EXPECT_EQ(contents,
            (std::multiset<std::string>{R"({"ville":"Québec"})", "plain text, not Base64"}));

  // Paths are logged in UTF-8, message paths with backslashes and the folder as written.
  std::string log = readFile(logFile);
  EXPECT_NE(
      log.find("[OUTPUT] Messages will be written to directory: C:\\Tesselware\\Données\\été\n"),
      std::string::npos)
      << log;
  EXPECT_EQ(countOf(log, "written to C:\\Tesselware\\Données\\été\\msg_"), 2u) << log;
  EXPECT_NE(
      log.find("[MESSAGE] Broker=tcp://127.0.0.1:61613 Decoded JSON={\"ville\":\"Québec\"}\n"),
      std::string::npos)
      << log;
  EXPECT_TRUE(std::regex_search(log, std::regex("^" + kLinePrefix + R"(\[START\])"))) << log;
  EXPECT_EQ(readFile(scratch() / "stdout.txt") + readFile(scratch() / "stderr.txt"), "");
  EXPECT_EQ(filesIn(outDir).size(), 2u) << "no temporary file is left";
}

// Administrators give shares as folders: the messages and the log reach the share (Wine's
// dosdevices/unc), never a folder of the same name on the local drive.
TEST_F(Wine, FoldersOnAShareAreWrittenOnTheShare) {
  const fs::path share = kPrefix / "dosdevices" / "unc" / "fileserver" / "share";
  fs::remove_all(share);
  fs::create_directories(share);
  ActiveMq amq;
  Process drain = startDrain(
      configText(R"(\\fileserver\share\drain\logs)", R"(\\?\UNC\fileserver\share\drain\out)"));
  const fs::path logFile = share / "drain" / "logs" / "brokerdrain.log";
  ASSERT_TRUE(waitForText(logFile, "[SUBSCRIBED] Listening on " + kQueue, 30s))
      << readFile(scratch() / "stderr.txt");
  amq.send(kQueue, {"b24gdGhlIHNoYXJl"});
  ASSERT_TRUE(waitUntil([&] { return filesIn(share / "drain" / "out").size() == 1; }, 20s))
      << readFile(logFile);
  EXPECT_EQ(readFile(filesIn(share / "drain" / "out").at(0)).substr(22), "on the share");
  EXPECT_FALSE(fs::exists(kDriveC / "fileserver"));
  EXPECT_NE(
      readFile(logFile).find(
          R"([OUTPUT] Messages will be written to directory: \\?\UNC\fileserver\share\drain\out)"),
      std::string::npos)
      << readFile(logFile);
}

TEST_F(Wine, SampleConfigStartsAndKeepsTryingItsBrokers) {
  fs::copy_file(fs::path(SOURCE_DIR) / "packaging" / "brokerdrain-config.yaml",
                scratch() / "config.yaml");
  Process drain = startUnderWine(BROKERDRAIN_EXE);
  const fs::path base = kDriveC / "ProgramData" / "Tesselware" / "brokerdrain";
  const fs::path logFile = base / "logs" / "brokerdrain.log";
  // The sandbox has no route to the sample's brokers.
  ASSERT_TRUE(waitForText(logFile, "[ERROR] Could not connect to tcp://10.20.0.12:61613: ", 30s))
      << readFile(logFile) << readFile(scratch() / "stderr.txt");
  std::string log = readFile(logFile);
  EXPECT_NE(log.find("[START] Multi-broker ActiveMQ consumer starting with 2 brokers\n"),
            std::string::npos);
  EXPECT_NE(log.find("[OUTPUT] Messages will be written to directory: "
                     "C:\\ProgramData\\Tesselware\\brokerdrain\\messages\n"),
            std::string::npos);
  EXPECT_TRUE(fs::is_directory(base / "messages"));
}

TEST_F(Wine, BrokerRestartReconnects) {
  ActiveMq amq;
  const fs::path logFile = kDriveC / "drain" / "logs" / "brokerdrain.log";
  Process drain = startDrain(configText(R"(C:\drain\logs)", R"(C:\drain\out)"));
  ASSERT_TRUE(waitForText(logFile, "[SUBSCRIBED]", 30s)) << readFile(logFile);
  amq.kill();
  ASSERT_TRUE(waitForText(logFile, "[CLEANUP] Closing connection to tcp://127.0.0.1:61613", 15s))
      << readFile(logFile);
  EXPECT_NE(readFile(logFile).find(
                "[DISCONNECT] Lost connection to tcp://127.0.0.1:61613, retrying...\n"),
            std::string::npos);
  amq.start();
  ASSERT_TRUE(waitForText(logFile, "[SUBSCRIBED]", 40s, 2)) << readFile(logFile);
  amq.send(kQueue, {"YWdhaW4="});
  ASSERT_TRUE(waitUntil([&] { return filesIn(kDriveC / "drain" / "out").size() == 1; }, 20s))
      << readFile(logFile);
  EXPECT_EQ(readFile(filesIn(kDriveC / "drain" / "out").at(0)).substr(22), "again");
}

TEST_F(Wine, CtrlCWritesTheLogAndEndsTheProgram) {
  ActiveMq amq;
  const fs::path logFile = kDriveC / "drain" / "logs" / "brokerdrain.log";
  Process drain = startDrain(configText(R"(C:\drain\logs)", R"(C:\drain\out)"));
  ASSERT_TRUE(waitForText(logFile, "[SUBSCRIBED]", 30s)) << readFile(logFile);
  amq.send(kQueue, {"b25l", "dHdv", "dGhyZWU="});
  ASSERT_TRUE(waitForText(logFile, "[FILE_WRITTEN]", 20s, 3)) << readFile(logFile);
  // Wine turns SIGINT into the console's Ctrl+C event.
  drain.signal(SIGINT);
  auto status = drain.wait(10s);
  ASSERT_TRUE(status.has_value()) << "still running after Ctrl+C";
  EXPECT_EQ(*status, 3);  // the C runtime's exit status for SIGINT
  EXPECT_EQ(countOf(readFile(logFile), "[FILE_WRITTEN]"), 3u);
}

// The log's [STOP] and [ERROR] lines, for a failure's message.
std::string stopLines(const std::string& log) {
  std::string out;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    if (line.find("[STOP]") != std::string::npos || line.find("[ERROR]") != std::string::npos ||
        line.find("[STOMP]") != std::string::npos)
      out += line + "\n";
  return out + "(" + std::to_string(countOf(log, "[FILE_WRITTEN]")) + " files written)\n";
}

// Ctrl+C in the middle of a drain loses nothing the broker sent: each stop writes what came
// before the broker's receipt, and the next run takes the rest.
TEST_F(Wine, CtrlCLosesNothingTheBrokerSent) {
  ActiveMq amq;
  const fs::path logFile = kDriveC / "drain" / "logs" / "brokerdrain.log";
  const fs::path outDir = kDriveC / "drain" / "out";
  std::vector<std::string> bodies;
  for (int i = 0; i < 3000; ++i) bodies.push_back("queued-" + std::to_string(i));
  amq.send(kQueue, bodies);
  std::mt19937 random(std::random_device{}());
  for (std::size_t round = 1; round <= 2; ++round) {
    Process drain = startDrain(configText(R"(C:\drain\logs)", R"(C:\drain\out)"));
    ASSERT_TRUE(waitForText(logFile, "[SUBSCRIBED]", 30s, round)) << readFile(logFile);
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 200));
    drain.signal(SIGINT);
    EXPECT_EQ(drain.wait(30s), 3) << stopLines(readFile(logFile));
    ASSERT_EQ(countOf(readFile(logFile), "[STOP] Every message received has been written; ending"),
              round)
        << readFile(logFile);
  }
  // With auto acknowledgement the broker sends as fast as the socket takes: what sits in the
  // socket's buffers at the stop (often all of a short queue) is ours alone, and was lost on
  // Ctrl+C before.
  Process drain = startDrain(configText(R"(C:\drain\logs)", R"(C:\drain\out)"));
  ASSERT_TRUE(waitUntil([&] { return filesIn(outDir).size() >= bodies.size(); }, 120s))
      << filesIn(outDir).size();
  std::this_thread::sleep_for(500ms);  // nothing more comes
  std::multiset<std::string> written;
  for (const auto& f : filesIn(outDir)) written.insert(readFile(f).substr(22));
  EXPECT_EQ(written.size(), bodies.size());
  const auto delivery = countDelivery(bodies, written);
  EXPECT_EQ(delivery.missing, 0u);
  EXPECT_EQ(delivery.extra, 0u);
}

// With client acknowledgement a Windows process killed outright (as by Task Manager) loses
// nothing: what was not acknowledged is delivered again to the next run, and said so.
TEST_F(Wine, ClientAcknowledgementLosesNothingWhenKilled) {
  ActiveMq amq;
  const fs::path logFile = kDriveC / "drain" / "logs" / "brokerdrain.log";
  const fs::path outDir = kDriveC / "drain" / "out";
  std::vector<std::string> bodies;
  for (int i = 0; i < 3000; ++i) bodies.push_back("killed-" + std::to_string(i));
  amq.send(kQueue, bodies);
  const std::string config =
      configText(R"(C:\drain\logs)", R"(C:\drain\out)") + "ack: client-individual\nfsync: true\n";
  std::mt19937 random(std::random_device{}());
  for (std::size_t round = 1; round <= 3; ++round) {
    Process drain = startDrain(config);
    ASSERT_TRUE(waitForText(logFile, "[SUBSCRIBED]", 30s, round)) << readFile(logFile);
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 250));
    drain.signal(SIGKILL);
    drain.wait(10s);
    std::cout << "kill " << round << " after " << filesIn(outDir).size() << " files\n";
  }
  EXPECT_LT(filesIn(outDir).size(), bodies.size()) << "every kill should come while messages wait";
  Process drain = startDrain(config);
  // Done once every body could be there and nothing more comes for 2 s.
  const auto giveUp = std::chrono::steady_clock::now() + 120s;
  std::size_t files = 0;
  for (int quiet = 0; quiet < 4 && std::chrono::steady_clock::now() < giveUp;) {
    std::this_thread::sleep_for(500ms);
    const std::size_t now = filesIn(outDir).size();
    quiet = now == files && now >= bodies.size() ? quiet + 1 : 0;
    files = now;
  }
  std::multiset<std::string> written;
  for (const auto& f : filesIn(outDir))
    if (f.extension() != ".tmp") written.insert(readFile(f).substr(22));  // .tmp: cut short
  const auto [missing, twice] = countDelivery(bodies, written);
  const std::string log = readFile(logFile);
  std::cout << missing << " lost, " << twice << " written twice, " << countOf(log, "[REDELIVERED]")
            << " redeliveries logged\n";
  EXPECT_EQ(missing, 0u);
  EXPECT_LE(twice, countOf(log, "[REDELIVERED] From tcp://127.0.0.1:61613: message "));
}

TEST_F(Wine, StartupFailuresWriteOneLineAndExit1) {
  struct Case {
    const char* name;
    std::optional<std::string> config;  // nothing: no config.yaml at all
    std::string line;
    bool inLogFile;
  };
  const Case cases[] = {
      {"missing file", std::nullopt,
       "Error reading config file: open config.yaml: No such file or directory", false},
      {"bad value", "log:\n  dir: C:\\drain\\logs\n  maxSize: ten\n",
       "Error parsing config file: ", false},
      {"bad YAML", "brokers: [unclosed\n", "Error parsing config file: ", false},
      {"empty log dir", "log:\n  name: x\nfileOutput:\n  dir: C:\\drain\\out\n",
       "Failed to create log directory: mkdir : No such file or directory", false},
      {"log dir under a file", "log:\n  dir: C:\\blocker\\logs\n  name: x\n",
       "Failed to create log directory: mkdir C:\\blocker\\logs: Not a directory", false},
      {"empty output dir", "log:\n  dir: C:\\drain\\logs\n  name: x\n",
       "Failed to create output directory: mkdir : No such file or directory", true},
  };
  writeFile(kDriveC / "blocker", "a file, not a folder");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(scratch() / "config.yaml");
    fs::remove(scratch() / "stderr.txt");
    fs::remove_all(kDriveC / "drain");
    if (c.config) writeFile(scratch() / "config.yaml", *c.config);
    Process drain = startUnderWine(BROKERDRAIN_EXE);
    EXPECT_EQ(drain.wait(30s), 1);
    std::string err = readFile(scratch() / "stderr.txt");
    const fs::path logFile = kDriveC / "drain" / "logs" / "x.log";
    if (c.inLogFile) {
      EXPECT_EQ(err, "");
      std::string log = readFile(logFile);
      EXPECT_TRUE(std::regex_match(
          log,
          std::regex(kLinePrefix +
                     std::regex_replace(c.line, std::regex(R"([\[\]().\\])"), R"(\$&)") + "\n")))
          << log;
    } else {
      EXPECT_EQ(countOf(err, "\n"), 1u) << err;
      EXPECT_TRUE(std::regex_search(err, std::regex("^" + kLinePrefix))) << err;
      EXPECT_NE(err.find(c.line), std::string::npos) << err;
      EXPECT_FALSE(fs::exists(logFile));
    }
  }
}

// Ends the prefix's wineserver, which opens files for its programs, and waits until it is
// gone; the next program starts one with its own credentials.
void endWineServer() {
  Process kill({"/usr/lib/wine/wineserver", "-k"}, ProcessOptions{.env = wineEnv()});
  kill.wait(30s);
  Process gone({"/usr/lib/wine/wineserver", "-w"}, ProcessOptions{.env = wineEnv()});
  gone.wait(30s);
}

// A log folder this account may list but not write: the start ends with the reason on
// standard error, whether or not the output folder could be made. Root without the
// capabilities that override file modes is held to them, as a Windows account is to a
// folder's access rights; Wine turns the refused open() into "access denied". The
// wineserver does the opening, so it is started anew with those credentials too.
TEST_F(Wine, ALogThatCannotBeOpenedEndsTheStartWithItsReason) {
  struct Restore {
    ~Restore() { endWineServer(); }  // later scenarios get a server with every capability
  } restore;
  const fs::path logDir = kDriveC / "drain" / "logs";
  for (const char* out : {R"(C:\drain\out)", R"(C:\drain\logs\out)"}) {
    SCOPED_TRACE(out);
    fs::remove_all(kDriveC / "drain");
    fs::create_directories(logDir);
    fs::permissions(logDir, static_cast<fs::perms>(0555));
    fs::remove(scratch() / "stderr.txt");
    writeFile(scratch() / "config.yaml", configText(R"(C:\drain\logs)", out));
    endWineServer();
    Process drain(
        {"setpriv", "--inh-caps=-dac_override,-dac_read_search",
         "--bounding-set=-dac_override,-dac_read_search", kWine.string(), BROKERDRAIN_EXE},
        ProcessOptions{.cwd = scratch(),
                       .env = wineEnv(),
                       .stdoutFile = scratch() / "stdout.txt",
                       .stderrFile = scratch() / "stderr.txt"});
    EXPECT_EQ(drain.wait(30s), 1);
    const std::string err = readFile(scratch() / "stderr.txt");
    EXPECT_TRUE(std::regex_match(
        err, std::regex(kLinePrefix +
                        R"(Failed to open log file: open C:\\drain\\logs[\\/]brokerdrain\.log: )"
                        R"(Permission denied\n)")))
        << err;
    EXPECT_EQ(readFile(scratch() / "stdout.txt"), "");
    EXPECT_FALSE(fs::exists(logDir / "brokerdrain.log"));
    EXPECT_FALSE(fs::exists(logDir / "out"));
    EXPECT_FALSE(fs::exists(kDriveC / "drain" / "out"));
    fs::permissions(logDir, static_cast<fs::perms>(0755));
  }
}

TEST_F(Wine, TlsDeliversWithTheCaFileAndTheRootStoreRefusesAnUnknownCa) {
  const TestPki pki = makeTestPki(kDriveC / "drain" / "pki");
  ActiveMqOptions options;
  options.tls = ActiveMqOptions::TlsConnector{61614, pki.keyStore, pki.keyStorePassword};
  ActiveMq amq(options);
  const fs::path logFile = kDriveC / "drain" / "logs" / "brokerdrain.log";
  const std::string config =
      std::regex_replace(configText(R"(C:\drain\logs)", R"(C:\drain\out)"),
                         std::regex("tcp://127.0.0.1:61613"), "ssl://localhost:61614");
  {
    Process drain = startDrain(config + "caFile: C:\\drain\\pki\\test-ca.pem\n");
    ASSERT_TRUE(waitForText(
        logFile, "[SUBSCRIBED] Listening on " + kQueue + " (ssl://localhost:61614)", 30s))
        << readFile(logFile) << readFile(scratch() / "stderr.txt");
    amq.send(kQueue, {"b3ZlciBUTFM="});
    ASSERT_TRUE(waitUntil([&] { return filesIn(kDriveC / "drain" / "out").size() == 1; }, 20s))
        << readFile(logFile);
    EXPECT_EQ(readFile(filesIn(kDriveC / "drain" / "out").at(0)).substr(22), "over TLS");
  }
  // Without a CA file, the trust comes from Windows' ROOT store, which has never heard of
  // the test CA.
  Process drain = startDrain(config);
  ASSERT_TRUE(waitForText(logFile,
                          "[ERROR] Could not connect to ssl://localhost:61614: tls handshake with "
                          "localhost:61614: certificate verify failed",
                          30s))
      << readFile(logFile);
}

TEST_F(Wine, PlatformChecks) {
  // Wine reaches \\fileserver\share through this folder.
  const fs::path share = kPrefix / "dosdevices" / "unc" / "fileserver" / "share";
  fs::remove_all(share);
  fs::create_directories(share);
  Process paths = startUnderWine(PLATFORM_CHECK_EXE, {R"(C:\drain\checks)"});
  EXPECT_EQ(paths.wait(60s), 0) << readFile(scratch() / "stderr.txt");
  EXPECT_TRUE(fs::is_directory(share / "drain" / "out"));
  EXPECT_TRUE(fs::is_directory(share / "long" / "out"));
  EXPECT_FALSE(fs::exists(kDriveC / "fileserver"));
  for (const char* stop : {"ctrl-break", "close"}) {
    Process handled = startUnderWine(PLATFORM_CHECK_EXE, {stop});
    EXPECT_EQ(handled.wait(30s), 42) << stop << ": " << readFile(scratch() / "stderr.txt");
  }
}

}  // namespace
