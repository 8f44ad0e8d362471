#include "brokerdrain/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace brokerdrain {
namespace {

TEST(ParseConfig, FillsEveryField) {
  auto c = parseConfig(R"(
brokers:
  - tcp://127.0.0.1:61613
  - tcp://10.0.0.2:61613
queueName: /queue/events
username: drain
password: "s3cret: yes"
unknownKey: ignored
log:
  dir: C:\logs
  name: brokerdrain
  maxSize: 5
  maxBackups: 3
  maxAge: 7
  compress: true
fileOutput:
  dir: out
  prefix: msg
  extension: json
)");
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->brokers,
            (std::vector<std::string>{"tcp://127.0.0.1:61613", "tcp://10.0.0.2:61613"}));
  EXPECT_EQ(c->queueName, "/queue/events");
  EXPECT_EQ(c->username, "drain");
  EXPECT_EQ(c->password, "s3cret: yes");
  EXPECT_EQ(c->log.dir, "C:\\logs");
  EXPECT_EQ(c->log.name, "brokerdrain");
  EXPECT_EQ(c->log.maxSize, 5);
  EXPECT_EQ(c->log.maxBackups, 3);
  EXPECT_EQ(c->log.maxAge, 7);
  EXPECT_TRUE(c->log.compress);
  EXPECT_EQ(c->fileOutput.dir, "out");
  EXPECT_EQ(c->fileOutput.prefix, "msg");
  EXPECT_EQ(c->fileOutput.extension, "json");
}

TEST(ParseConfig, AbsentAndMisspelledKeysLeaveFieldsEmpty) {
  auto c = parseConfig("queuename: q\nlog:\n  dir: logs\nfileOutput:\n");
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->queueName, "");  // keys are case-sensitive
  EXPECT_EQ(c->log.dir, "logs");
  EXPECT_EQ(c->log.maxSize, 0);
  EXPECT_EQ(c->log.maxBackups, 0);
  EXPECT_FALSE(c->log.compress);
  EXPECT_TRUE(c->brokers.empty());
  EXPECT_TRUE(parseConfig("").has_value());
}

TEST(ParseConfig, WrongTypesAndRepeatedKeysAreParseErrors) {
  const char* cases[] = {
      "log:\n  maxSize: ten\n",
      "log:\n  compress: maybe\n",
      "brokers: tcp://a:1\n",
      "queueName: [a, b]\n",
      "log: text\n",
      "just a scalar\n",
      "queueName: a\nqueueName: b\n",
      "brokers: [unclosed\n",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto c = parseConfig(text);
    ASSERT_FALSE(c.has_value());
    EXPECT_TRUE(c.error().is(ConfigErrorKind::Parse));
    EXPECT_FALSE(c.error().message.empty());
  }
}

TEST(ParseConfig, TextThatIsNotUtf8IsAParseError) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"Latin-1 e acute", "queueName: /queue/caf\xe9\n",
       "line 1: invalid UTF-8 (byte 0xe9 at offset 21)"},
      {"cut short", "log:\n  name: x\xc3", "line 2: invalid UTF-8 (byte 0xc3 at offset 14)"},
      {"overlong slash", "queueName: \xc0\xaf\n", "line 1: invalid UTF-8 (byte 0xc0 at offset 11)"},
      {"surrogate", "queueName: \xed\xa0\x80\n", "line 1: invalid UTF-8 (byte 0xed at offset 11)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parseConfig(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_TRUE(parsed.error().is(ConfigErrorKind::Parse));
    EXPECT_EQ(parsed.error().message, c.message);
  }
  auto ok = parseConfig("\xef\xbb\xbfqueueName: /queue/caf\xc3\xa9-\xf0\x9f\x93\xa6\n");
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->queueName, "/queue/caf\xc3\xa9-\xf0\x9f\x93\xa6");
}

TEST(ParseConfig, UnknownKeysAreIgnoredButToldWithTheNearestKnownOne) {
  std::vector<std::string> unknown;
  auto c = parseConfig(
      "queuename: q\nbrokers: []\nlog:\n  maxsize: 5\n  colour: red\n"
      "fileOutput:\n  extention: json\n",
      &unknown);
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->queueName, "");
  EXPECT_EQ(unknown, (std::vector<std::string>{
                         R"(unknown key "queuename": did you mean "queueName"?)",
                         R"(unknown key "maxsize" in log: did you mean "maxSize"?)",
                         R"(unknown key "colour" in log)",
                         R"(unknown key "extention" in fileOutput: did you mean "extension"?)",
                     }));
}

TEST(BrokerAddress, DropsASixCharacterSchemeAndRefusesEntriesWithoutOne) {
  EXPECT_EQ(brokerAddress("tcp://10.0.0.2:61613").value(), "10.0.0.2:61613");
  EXPECT_EQ(brokerAddress("ssl://h:61614").value(), "h:61614");  // dialled as TCP all the same
  EXPECT_EQ(brokerAddress("127.0.0.1:61613").error().message,
            R"(Broker entry "127.0.0.1:61613" does not start with a scheme such as tcp://)");
  EXPECT_EQ(brokerAddress("tcp:").error().message,
            R"(Broker entry "tcp:" is too short to hold an address)");
}

TEST(LoadConfig, MissingFileIsAReadError) {
  auto c = loadConfig(std::filesystem::path(testing::TempDir()) / "no-such-config.yaml");
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().is(ConfigErrorKind::Read));
  EXPECT_NE(c.error().message.find("no-such-config.yaml"), std::string::npos);
}

}  // namespace
}  // namespace brokerdrain
