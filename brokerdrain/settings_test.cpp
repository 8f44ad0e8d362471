/*
 * Checks parseConfig on whole documents, wrong types, repeated keys, the ack and fsync settings,
 * non-UTF-8 bytes and unknown keys. It also checks brokerAddress on accepted and refused entries,
 * the packaged sample configs before and after an in-place edit, and loadConfig on a missing file.
 * The failing cases check the error kind, and where they matter, the exact message.
 */
#include "brokerdrain/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace brokerdrain {
namespace {

TEST(ParseConfig, FillsEveryField) {
  // The password is quoted because its ": " would otherwise start a nested mapping. The unquoted
  // Windows paths stay literal because plain scalars keep their backslashes. unknownKey is only
  // recorded, and does not stop the parse.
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
caFile: C:\certs\brokers-ca.pem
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
  EXPECT_EQ(c->caFile, "C:\\certs\\brokers-ca.pem");
}

TEST(ParseConfig, AbsentAndMisspelledKeysLeaveFieldsEmpty) {
  // "fileOutput:" with no value is null, so it is skipped and is not refused as a non-mapping.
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
  // Each case takes a different path: a failed as<int> or as<bool>, a scalar where a list or
  // mapping is required, a non-mapping root, a key given twice, and a syntax error from Load.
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

TEST(ParseConfig, AckModeAndFsync) {
  struct Case {
    std::string yaml;
    std::optional<AckMode> ack;  // nothing: a parse error
    bool fsync = false;
  };
  const Case cases[] = {
      {"queueName: q\n", AckMode::Auto},
      {"ack: auto\n", AckMode::Auto},
      {"ack: client-individual\nfsync: true\n", AckMode::ClientIndividual, true},
      {"fsync: true\n", AckMode::Auto, true},
      // A near miss must not fall back to auto.
      {"ack: client\n", std::nullopt},
      {"ack: Client-Individual\n", std::nullopt},
      {"fsync: sometimes\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto parsed = parseConfig(c.yaml);
    if (!c.ack) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_TRUE(parsed.error().is(ConfigErrorKind::Parse));
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(parsed->ack, *c.ack);
    EXPECT_EQ(parsed->fsync, c.fsync);
    // ack and fsync are known top-level keys, so no case may record an unknown key.
    EXPECT_TRUE(parsed->unknownKeys.empty());
  }
  EXPECT_EQ(parseConfig("ack: client\n").error().message,
            "line 1: ack must be auto or client-individual, not \"client\"");
}

TEST(ParseConfig, TextThatIsNotUtf8IsAParseError) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  // Offsets count bytes from 0. "queueName: /queue/caf" is 21 bytes, so 0xe9 sits at offset 21. As
  // a three-byte lead it needs two more bytes but has only 0xe9 and the newline left. 0xc0 is
  // refused at once, being below 0xc2.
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
  // A UTF-8 byte order mark passes the check as a valid three-byte sequence. The multibyte
  // characters after it must come through unchanged in queueName.
  auto ok = parseConfig("\xef\xbb\xbfqueueName: /queue/caf\xc3\xa9-\xf0\x9f\x93\xa6\n");
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->queueName, "/queue/caf\xc3\xa9-\xf0\x9f\x93\xa6");
}

TEST(ParseConfig, UnknownKeysAreIgnoredButToldWithTheNearestKnownOne) {
  auto c = parseConfig(
      "queuename: q\nbrokers: []\nlog:\n  maxsize: 5\n  colour: red\n"
      "fileOutput:\n  extention: json\n");
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->queueName, "");
  // The order follows the parse: top-level keys first, then log, then fileOutput. "colour" is
  // close to no known key, so it gets no suggestion.
  EXPECT_EQ(c->unknownKeys,
            (std::vector<std::string>{
                R"(unknown key "queuename": did you mean "queueName"?)",
                R"(unknown key "maxsize" in log: did you mean "maxSize"?)",
                R"(unknown key "colour" in log)",
                R"(unknown key "extention" in fileOutput: did you mean "extension"?)",
            }));
}

TEST(BrokerAddress, TcpIsPlainSslIsTlsAndEveryOtherEntryIsRefused) {
  const struct {
    const char* entry;
    const char* address;  // nullptr: refused with `error`
    bool tls;
    const char* error;
  } cases[] = {
      {"tcp://10.0.0.2:61613", "10.0.0.2:61613", false, nullptr},
      {"TCP://h:61613", "h:61613", false, nullptr},
      {"ssl://h:61614", "h:61614", true, nullptr},
      {"stomp+ssl://[::1]:61614", "[::1]:61614", true, nullptr},
      {"SSL://h:61614", "h:61614", true, nullptr},
      {"127.0.0.1:61613", nullptr, false,
       R"(Broker entry "127.0.0.1:61613" does not start with a scheme such as tcp://)"},
      {"tcp:", nullptr, false, R"(Broker entry "tcp:" is too short to hold an address)"},
      // Six characters like tcp://, but never to be dialled in clear.
      {"tls://h:61614", nullptr, false,
       R"(Broker entry "tls://h:61614" has the scheme tls://, not tcp://, ssl:// or stomp+ssl://)"},
      {"stomp://h:61613", nullptr, false,
       R"(Broker entry "stomp://h:61613" has the scheme stomp://, not tcp://, ssl:// or stomp+ssl://)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto got = brokerAddress(c.entry);
    if (!c.address) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->address, c.address);
    EXPECT_EQ(got->tls, c.tls);
  }
}

// The samples' folders and files are quoted, so one edited in place keeps every character,
// a " #" too, which unquoted would start a comment and cut the path there.
TEST(SampleConfigs, FoldersAndFilesLoadWholeAlsoWhenEditedInPlace) {
  struct Sample {
    const char* file;
    std::string logDir, outDir, caFile, edited;
  };
  const Sample samples[] = {
      {"brokerdrain-config.yaml", R"(C:\ProgramData\Tesselware\brokerdrain\logs)",
       R"(C:\ProgramData\Tesselware\brokerdrain\messages)",
       R"(C:\ProgramData\Tesselware\brokerdrain\brokers-ca.pem)", R"(C:\Plant #2\out)"},
      {"brokerdrain-config-linux.yaml", "/var/log/tesselware/brokerdrain",
       "/var/lib/tesselware/brokerdrain/messages", "/etc/tesselware/brokerdrain/brokers-ca.pem",
       "/srv/plant #2/out"},
  };
  for (const auto& sample : samples) {
    SCOPED_TRACE(sample.file);
    // PACKAGING_DIR is given to the test at build time. Binary mode keeps the file's bytes exactly
    // as stored, line ends included.
    std::ifstream in(std::filesystem::path(PACKAGING_DIR) / sample.file, std::ios::binary);
    ASSERT_TRUE(in) << PACKAGING_DIR;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto c = parseConfig(text);
    ASSERT_TRUE(c.has_value()) << c.error().message;
    EXPECT_EQ(c->log.dir, sample.logDir);
    EXPECT_EQ(c->fileOutput.dir, sample.outDir);
    EXPECT_TRUE(c->unknownKeys.empty());

    // A missing `from` fails the test, but the text is returned unchanged, so the checks that
    // follow still run and show the values actually parsed.
    auto replaced = [&](std::string t, const std::string& from, const std::string& to) {
      const auto at = t.find(from);
      EXPECT_NE(at, std::string::npos) << from;
      return at == std::string::npos ? t : t.replace(at, from.size(), to);
    };
    // The edited paths contain " #", which the samples' quoting must keep as part of the value.
    std::string edited = replaced(text, sample.outDir, sample.edited);
    edited = replaced(edited, sample.logDir, sample.edited + "-logs");
    // Uncommenting the sample's caFile line must give the expected certificate path.
    edited = replaced(edited, "# caFile: ", "caFile: ");
    c = parseConfig(edited);
    ASSERT_TRUE(c.has_value()) << c.error().message;
    EXPECT_EQ(c->fileOutput.dir, sample.edited);
    EXPECT_EQ(c->log.dir, sample.edited + "-logs");
    EXPECT_EQ(c->caFile, sample.caFile);
  }
}

TEST(LoadConfig, MissingFileIsAReadError) {
  // The file's name must appear in the message, so the operator can see which path could not be
  // read.
  auto c = loadConfig(std::filesystem::path(testing::TempDir()) / "no-such-config.yaml");
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().is(ConfigErrorKind::Read));
  EXPECT_NE(c.error().message.find("no-such-config.yaml"), std::string::npos);
}

}  // namespace
}  // namespace brokerdrain
