/*
 * Tests the message writer's pieces and its files on disk: the shape of generated names, that the
 * cached folder joins like a full join and clean, broker name cleaning, per-second stamps, and
 * whole write attempts. The MessageFiles fixture gives each test its own folder under the test
 * temp directory and catches the program log in lines_, so a test can look for the lines a write
 * produced. TearDown puts standard error back as the sink.
 */
#include "brokerdrain/message_writer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "common/file_write.h"
#include "common/program_log.h"
#include "common/time.h"

namespace brokerdrain {
namespace {

// ctest runs test cases in parallel processes: each case gets folders of its own.
inline std::string currentTestName() {
  return ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

namespace fs = std::filesystem;

// Reads a whole file as bytes, so line ends stay as written.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class MessageFiles : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(testing::TempDir()) / ("bd-writer-" + currentTestName());
    fs::remove_all(root_);
    // Two levels under root_, so the writer must make both folders itself.
    out_ = OutputCfg{(root_ / "out" / "nested").string(), "msg", "json"};
    // Every log line goes into lines_ instead of standard error.
    common::programLog().setSinks({[this](std::string_view line) { lines_ += line; }});
  }
  void TearDown() override {
    common::programLog().setSinks({common::stderrSink()});
    fs::remove_all(root_);
  }
  // The one file in the output directory.
  fs::path onlyFile() {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(out_.dir)) files.push_back(e.path());
    // Fails the test unless exactly one file is there, yet returns an empty path rather than
    // indexing an empty list.
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? fs::path() : files[0];
  }

  fs::path root_;
  OutputCfg out_;
  std::string lines_;
};

TEST(GenerateUniqueFilename, BuildsTheFiveParts) {
  auto p = MessageWriter(OutputCfg{"out/./x/../y//", "pre", "txt"})
               .generateUniqueFilename("tcp://10.0.0.1:61613");
  // The dots and doubled separators are cleaned away: "out/./x/../y//" gives the folder "out/y".
  EXPECT_EQ(p.parent_path(), fs::path("out/y").make_preferred());
  EXPECT_TRUE(std::regex_match(
      p.filename().string(),
      std::regex("pre_\\d{8}_\\d{6}_10\\.0\\.0\\.1_61613_"
                 "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.txt")))
      << p;
  // Empty prefix and extension leave the '_' first and the '.' last.
  auto empty = MessageWriter(OutputCfg{"o", "", ""}).generateUniqueFilename("b");
  EXPECT_EQ(empty.filename().string().front(), '_');
  EXPECT_EQ(empty.filename().string().back(), '.');
  MessageWriter same(OutputCfg{"o", "p", "e"});
  // Two names within one second differ only by their UUIDs.
  EXPECT_NE(same.generateUniqueFilename("b"), same.generateUniqueFilename("b"));
}

// The folder is cleaned once and reused; every path must still be what joining and
// cleaning the whole gives.
TEST(OutputFolder, JoinMatchesJoiningAndCleaningTheWhole) {
  // Roots, dots, an empty folder, doubled separators and Windows drive forms cover appendable_ and
  // named_ each being true and false.
  const char* dirs[] = {"out",  "out/",    "./out", "out/./x/../y//", "/",     "//srv//o/",
                        ".",    "./",      "..",    "a/..",           "a/.",   "../../o",
                        "o/..", "/a/b/..", "",      "a//b/./",        "C:\\o", "C:"};
  // Names that are "." or "..", or hold a separator or a colon, must take the full join.
  const char* names[] = {"msg_1_b_u.json", "..", ".", "p/q_x.json", "../up.json", "a:b", "x\\y"};
  for (const char* dir : dirs) {
    const OutputFolder folder(dir);
    // A second round checks that earlier calls leave no state that changes the result.
    for (int round = 0; round < 2; ++round)
      for (const char* name : names) {
        EXPECT_EQ(folder.join(name), (fs::path(dir) / name).lexically_normal().make_preferred())
            << dir << " + " << name;
        EXPECT_EQ(folder.joinNative(name), folder.join(name).native()) << dir << " + " << name;
      }
  }
}

TEST(CleanBrokerName, DropsTcpSchemeAndReplacesWhatNoFileNameMayHold) {
  const std::pair<std::string, std::string> cases[] = {
      {"tcp://host:61613", "host_61613"},
      {"tcp://[::1]:61613", "[__1]_61613"},
      {"host:1tcp://x", "host_1x"},
      {"ssl://host:61613", "ssl___host_61613"},
      {"a\\b<c>d\"e|f?g*h", "a_b_c_d_e_f_g_h"},
      {"x\ty\x01z\x7f", "x_y_z_"},
      {"h\xc3\xa9te:1", "h\xc3\xa9te_1"},  // other bytes stay
  };
  for (const auto& [entry, name] : cases) EXPECT_EQ(cleanBrokerName(entry), name) << entry;
}

TEST(SecondStamps, HaveTheirFixedShapes) {
  auto t = std::chrono::system_clock::now();
  SecondStamps stamps;
  EXPECT_TRUE(std::regex_match(stamps.name(t), std::regex("\\d{8}_\\d{6}")));
  EXPECT_TRUE(
      std::regex_match(stamps.content(t), std::regex("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}")));
  // The stamps are made once a second: each call still tells its own time, back and forth.
  using namespace std::chrono_literals;
  // The times go forward, within one second and across seconds, then back a day and forward again,
  // so each stamp must be rebuilt whenever the second changes; each is compared with strftime's
  // own result.
  for (auto at : {t, t + 1s, t + 1s + 999ms, t + 2s, t - 86400s, t + 2s}) {
    std::tm tm = common::localTime(at);
    char name[32], content[32];
    std::strftime(name, sizeof name, "%Y%m%d_%H%M%S", &tm);
    std::strftime(content, sizeof content, "%Y-%m-%d %H:%M:%S", &tm);
    EXPECT_EQ(stamps.name(at), name);
    EXPECT_EQ(stamps.content(at), content);
  }
}

TEST_F(MessageFiles, WritesDecodedBase64WithTimestampAndNoNewline) {
  // The body has spaces around it and a newline inside; trimmed and decoded, it gives {"a":1},
  // written right after the stamp.
  ASSERT_TRUE(MessageWriter(out_)
                  .writeMessageToFile({.broker = "tcp://h:1", .body = "  eyJh\nIjoxfQ==\n "})
                  .has_value());
  fs::path f = onlyFile();
  EXPECT_TRUE(std::regex_match(slurp(f), std::regex("\\[[-0-9]{10} [:0-9]{8}\\] \\{\"a\":1\\}")))
      << slurp(f);
  EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, static_cast<fs::perms>(0644));
  EXPECT_NE(lines_.find("[DECODED] Successfully decoded Base64 message from tcp://h:1"),
            std::string::npos);
  EXPECT_NE(lines_.find("[FILE_WRITTEN] Message from tcp://h:1 written to " + f.string()),
            std::string::npos)
      << lines_;
}

TEST_F(MessageFiles, WritesPlainBodyAsReceivedAfterAWarning) {
  ASSERT_TRUE(
      MessageWriter(out_).writeMessageToFile({.broker = "b", .body = " plain text\n"}).has_value());
  std::string content = slurp(onlyFile());
  // 22 is the stamp's length; the failed decode writes the untrimmed body, and byte 5 of the
  // trimmed "plain text" is its space.
  EXPECT_EQ(content.substr(22), " plain text\n");
  EXPECT_NE(lines_.find("[DECODE_WARNING] Message from b is not valid Base64, writing as-is: "
                        "failed to decode Base64: illegal base64 data at input byte 5"),
            std::string::npos)
      << lines_;
}

TEST_F(MessageFiles, EmptyBodyGivesTimestampAndOneSpace) {
  ASSERT_TRUE(MessageWriter(out_).writeMessageToFile({.broker = "b", .body = ""}).has_value());
  std::string content = slurp(onlyFile());
  // An empty body trims to nothing and decodes to an empty string, so only the 22-byte stamp is
  // written, logged as decoded.
  EXPECT_EQ(content.size(), 22u);
  EXPECT_EQ(content.substr(20), "] ");
  EXPECT_NE(lines_.find("[DECODED]"), std::string::npos);
}

TEST_F(MessageFiles, RecreatesARemovedDirectory) {
  MessageWriter writer(out_);
  ASSERT_TRUE(writer.writeMessageToFile({.broker = "b", .body = "TWFu"}).has_value());
  // The writer made the folder once already; it must make it again before the next file.
  fs::remove_all(out_.dir);
  ASSERT_TRUE(writer.writeMessageToFile({.broker = "b", .body = "TWFu"}).has_value());
  EXPECT_EQ(slurp(onlyFile()).substr(22), "Man");

  // Moved away: the next file goes to a new directory at the configured path, not after
  // the old one.
  const std::string moved = out_.dir + "-moved";
  fs::remove_all(moved);
  fs::rename(out_.dir, moved);
  // The writer holds the configured path, not the folder, so the new file goes to a fresh folder.
  ASSERT_TRUE(writer.writeMessageToFile({.broker = "b", .body = "TWFu"}).has_value());
  EXPECT_EQ(slurp(onlyFile()).substr(22), "Man");
  // The moved folder keeps only the first file.
  EXPECT_EQ(std::distance(fs::directory_iterator(moved), fs::directory_iterator()), 1);
  fs::remove_all(moved);
}

// Each writer keeps its own folder and stamps: two of them, used in turn, write each into its
// own folder.
TEST_F(MessageFiles, WritersKeepTheirOwnFolders) {
  OutputCfg other = out_;
  other.dir = (root_ / "other").string();
  MessageWriter first(out_);
  MessageWriter second(other);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(first.writeMessageToFile({.broker = "a", .body = "TWFu"}).has_value());
    ASSERT_TRUE(second.writeMessageToFile({.broker = "b", .body = "TWFu"}).has_value());
  }
  // "a" and "b" clean to themselves, so each file name holds "_a_" or "_b_" between stamp and
  // UUID.
  for (const auto& [dir, broker] : {std::pair{out_.dir, "_a_"}, std::pair{other.dir, "_b_"}}) {
    int files = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
      ++files;
      EXPECT_NE(e.path().filename().string().find(broker), std::string::npos) << e.path();
    }
    EXPECT_EQ(files, 3) << dir;
  }
}

TEST_F(MessageFiles, FailuresNameTheirCauseAndLeaveNoFileBehind) {
  fs::create_directories(root_);
  // A plain file where a folder must go makes the directory step fail.
  std::ofstream(root_ / "blocker") << "x";
  auto dirFail = MessageWriter(OutputCfg{(root_ / "blocker" / "out").string(), "p", "e"})
                     .writeMessageToFile({.broker = "b", .body = "TWFu"});
  ASSERT_FALSE(dirFail.has_value());
  EXPECT_EQ(dirFail.error().message.rfind("failed to create output directory: mkdir ", 0), 0u)
      << dirFail.error().message;

  // A name the file system refuses (too long) makes the write itself fail, even for root.
  OutputCfg longName = out_;
  longName.prefix = std::string(300, 'p');
  // A 300-byte prefix passes the folder step and fails when the temporary file is created.
  auto writeFail = MessageWriter(longName).writeMessageToFile({.broker = "b", .body = "TWFu"});
  ASSERT_FALSE(writeFail.has_value());
  EXPECT_EQ(
      writeFail.error().message.rfind("failed to write message to file " + out_.dir + "/ppp", 0),
      0u)
      << writeFail.error().message;
  EXPECT_NE(writeFail.error().message.find(".tmp: "), std::string::npos);
  // The failed temporary file was removed, so the output folder is empty.
  EXPECT_TRUE(fs::is_empty(out_.dir));
}

// Flushed to disk, a file is the same file, and fails as the others do.
TEST_F(MessageFiles, FlushedFilesAreWrittenAndFailAlike) {
  // 70,001 bytes ending in '?', which is not a Base64 character, so the body is written unchanged.
  const std::string body = std::string(70000, 'x') + "?";  // not Base64: written as it is
  ASSERT_TRUE(
      MessageWriter(out_, true).writeMessageToFile({.broker = "b", .body = body}).has_value());
  const fs::path f = onlyFile();
  EXPECT_TRUE(slurp(f).substr(22) == body);
  EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, static_cast<fs::perms>(0644));
  EXPECT_EQ(f.extension(), ".json");

  OutputCfg longName = out_;
  longName.prefix = std::string(300, 'p');
  auto failed = MessageWriter(longName, true).writeMessageToFile({.broker = "b", .body = "TWFu"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message.rfind("failed to write message to file " + out_.dir + "/ppp", 0),
            0u)
      << failed.error().message;
  EXPECT_NE(failed.error().message.find(".tmp: File name too long"), std::string::npos)
      << failed.error().message;
  // flushFolder's error names the folder and the failed open, for a folder that does not exist.
  EXPECT_EQ(common::flushFolder(root_ / "absent").error().message,
            "flush folder " + (root_ / "absent").string() + ": open " +
                (root_ / "absent").string() + ": No such file or directory");
}

TEST_F(MessageFiles, AttemptsAfterAFailedRenameMakeOneFileWithTheFirstContent) {
  MessageWriter writer(out_);
  const MergedMessage msg{.broker = "b", .body = "TWFu"};
  const std::expected<std::string, Error> decoded("Man");
  // prepare runs once, so both attempts share the name, stamp and content.
  MessageFile file = writer.prepare(msg, decoded);
  // A non-empty folder under the final name: the content is written, the rename refused.
  fs::create_directories(fs::path(file.path) / "in-the-way");
  // The rename fails because a non-empty folder holds the final name; the temporary file stays
  // complete.
  auto refused = writer.putInPlace(file);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(
      refused.error().message.find("; the message waits in " + fs::path(file.temporary).string()),
      std::string::npos)
      << refused.error().message;
  EXPECT_TRUE(fs::exists(file.temporary));

  fs::remove_all(file.path);
  // With the folder gone, this attempt only renames, as complete is still set.
  ASSERT_TRUE(writer.putInPlace(file).has_value());
  EXPECT_EQ(onlyFile(), fs::path(file.path));  // the temporary file was renamed, not written again
  EXPECT_EQ(slurp(file.path), file.stamp + "Man");
  // Two lines: DECODED from prepare and FILE_WRITTEN from the successful attempt; the failed
  // attempt logs nothing.
  EXPECT_EQ(std::count(lines_.begin(), lines_.end(), '\n'), 2) << lines_;  // DECODED, FILE_WRITTEN

  // The folder removed between attempts, temporary file and all: written anew.
  MessageFile second = writer.prepare(msg, decoded);
  fs::create_directories(fs::path(second.path) / "in-the-way");
  ASSERT_FALSE(writer.putInPlace(second).has_value());
  // Removing the output folder takes the temporary file too, so the next attempt finds it gone,
  // clears complete and writes it again.
  fs::remove_all(out_.dir);
  ASSERT_TRUE(writer.putInPlace(second).has_value());
  EXPECT_EQ(onlyFile(), fs::path(second.path));
  EXPECT_EQ(slurp(second.path), second.stamp + "Man");
}

}  // namespace
}  // namespace brokerdrain
