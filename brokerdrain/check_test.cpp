/*
 * Each test writes config text into a directory of its own, runs checkSettings on it and prints
 * the report into a temporary file. It then looks for whole printed lines and checks the exit
 * status: 0 with no problems, 1 with any. The last line must give the exact number of problems.
 */
#include "brokerdrain/check.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace brokerdrain {
namespace {

namespace fs = std::filesystem;

// A config with every required key filled in, which gives no problems. The other cases are made
// from it by replacing text in it or appending keys.
const std::string kGood = R"(brokers:
  - tcp://127.0.0.1:61613
queueName: /queue/events
username: drain
password: s3cret
log:
  dir: /var/log/drain
  name: drain
fileOutput:
  dir: /srv/out
  prefix: msg
  extension: json
)";

// Only the first occurrence is replaced, and `from` must be present: with npos as the position,
// replace throws std::out_of_range.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

// The printed report of `text` as config.yaml, and its exit status.
std::pair<std::string, int> check(const std::optional<std::string>& text) {
  // The directory is named after the current test, so tests running side by side never share a
  // config.yaml.
  const fs::path dir =
      fs::path(testing::TempDir()) /
      ("bd-check-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
  fs::create_directories(dir);
  // A file left from an earlier run is removed first, so a nullopt text really tests a missing
  // file.
  fs::remove(dir / "config.yaml");
  if (text) std::ofstream(dir / "config.yaml", std::ios::binary) << *text;
  auto report = checkSettings(dir / "config.yaml");
  // print writes to a FILE*, so the output goes through a temporary file and is read back in 4 KiB
  // pieces.
  std::FILE* out = std::tmpfile();
  const int status = report.print(out);
  std::rewind(out);
  std::string printed;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) printed.append(buf, n);
  std::fclose(out);
  fs::remove_all(dir);
  return {printed, status};
}

TEST(CheckSettings, ShowsEffectiveValuesAndWhatItUsesWithTheSecretHidden) {
  auto [printed, status] = check(kGood);
  EXPECT_EQ(status, 0) << printed;
  for (const char* line :
       {"  brokers = [tcp://127.0.0.1:61613]\n", "  password = ***\n",
        "  log.maxSize = 100 (0 means 100)\n", "  log file: /var/log/drain/drain.log\n",
        "  output directory: /srv/out\n",
        "  broker tcp://127.0.0.1:61613: STOMP over TCP to 127.0.0.1:61613\n",
        "  ack = auto (a message is the broker's no more once sent)\n", "  fsync = false\n",
        "no problems found\n"})
    EXPECT_NE(printed.find(line), std::string::npos) << line << printed;
  // The password must not appear anywhere, not merely be absent from its own line.
  EXPECT_EQ(printed.find("s3cret"), std::string::npos);
}

TEST(CheckSettings, TellsWhichBrokersAreDialledOverTls) {
  auto [printed, status] =
      check(replaced(kGood, "  - tcp://127.0.0.1:61613\n",
                     "  - tcp://127.0.0.1:61613\n  - ssl://broker.example:61614\n"));
  EXPECT_EQ(status, 0) << printed;
  for (const char* line : {"  broker tcp://127.0.0.1:61613: STOMP over TCP to 127.0.0.1:61613\n",
                           "  broker ssl://broker.example:61614: STOMP over TLS to "
                           "broker.example:61614\n"})
    EXPECT_NE(printed.find(line), std::string::npos) << line << printed;
}

TEST(CheckSettings, ShowsClientAcknowledgementAndFsync) {
  auto [printed, status] = check(kGood + "ack: client-individual\nfsync: true\n");
  EXPECT_EQ(status, 0) << printed;
  for (const char* line :
       {"  ack = client-individual (each message acknowledged once its file is in place)\n",
        "  fsync = true (files and folder flushed to disk before they count)\n"})
    EXPECT_NE(printed.find(line), std::string::npos) << line << printed;
  // A misspelt ack value is a problem, so the status is 1.
  std::tie(printed, status) = check(kGood + "ack: clientindividual\n");
  EXPECT_EQ(status, 1);
  EXPECT_NE(printed.find("ack must be auto or client-individual"), std::string::npos) << printed;
}

TEST(CheckSettings, ListsEveryProblemAndExits1) {
  const struct {
    const char* name;
    std::optional<std::string> config;
    std::vector<std::string> problems;
  } cases[] = {
      {"missing file", std::nullopt, {"Error reading config file: open "}},
      {"not YAML", "brokers: [unclosed\n", {"Error parsing config file: "}},
      {"misspelt keys",
       replaced(replaced(kGood, "queueName", "queuename"), "prefix", "prefx"),
       {R"(unknown key "queuename": did you mean "queueName"?)",
        R"(unknown key "prefx" in fileOutput: did you mean "prefix"?)", "queueName is empty",
        "fileOutput.prefix is empty"}},
      {"broker without scheme",
       replaced(kGood, "tcp://127.0.0.1", "127.0.0.1"),
       {R"(Broker entry "127.0.0.1:61613" does not start with a scheme such as tcp://)"}},
      {"broker with another scheme and an unreadable CA file",
       replaced(kGood, "tcp://", "tls://") + "caFile: /nonexistent/ca.pem\n",
       {R"(Broker entry "tls://127.0.0.1:61613" has the scheme tls://, not tcp://, ssl:// or stomp+ssl://)",
        "caFile: cannot read CA file /nonexistent/ca.pem: "}},
      {"no brokers and empty names",
       "queueName: q\nlog:\n  dir: l\n  name: ''\nfileOutput:\n  dir: o\n",
       {"brokers is empty: no messages will arrive", "log.name is empty",
        "fileOutput.prefix is empty", "fileOutput.extension is empty"}},
      {"no folders",
       "brokers: [tcp://h:1]\nqueueName: q\nlog:\n  name: n\n"
       "fileOutput:\n  prefix: p\n  extension: e\n",
       {"log.dir is empty", "fileOutput.dir is empty"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [printed, status] = check(c.config);
    EXPECT_EQ(status, 1);
    for (const auto& p : c.problems)
      EXPECT_NE(printed.find("  - " + p), std::string::npos) << p << "\n" << printed;
    // The report must end with this count line, so any problem not listed in the case also fails
    // it. For example, misspelt keys give "4 problems found\n", and a single problem gives "1
    // problem found\n".
    const std::string count = std::to_string(c.problems.size()) +
                              (c.problems.size() == 1 ? " problem found\n" : " problems found\n");
    EXPECT_TRUE(printed.ends_with(count)) << printed;
  }
}

}  // namespace
}  // namespace brokerdrain
