/*
 * Drives runFileStep against a temporary directory that holds one real file and one path that is
 * never created. The copy function records each path it copies and can be set to fail on a chosen
 * path, either plainly or as a descriptor shortage (EMFILE). A second test checks which errors
 * isShortage accepts and how ShortageLog gathers causes.
 */
#include "rowferry/file_step.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/pg_statement.h"
#include "rowferry/host_shortage.h"

namespace rowferry {
namespace {

// Drives the file step with a recording stand-in for the SFTP copy.
class FileStepTest : public ::testing::Test {
 protected:
  // mkdtemp gives each test its own directory. present.bin gets one byte so that stat finds it,
  // while missing.bin is never written.
  void SetUp() override {
    char tmpl[] = "/tmp/file-step-XXXXXX";
    dir_ = mkdtemp(tmpl);
    present_ = (dir_ / "present.bin").string();
    std::ofstream(present_) << "x";
    missing_ = (dir_ / "missing.bin").string();
  }
  // remove_all deletes the directory and its file after every test.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Value text(const std::string& s) { return Value{ValueKind::Text, s}; }

  std::filesystem::path dir_;
  std::string present_, missing_;
  std::vector<std::string> copied_;
  std::string failOn_;
  bool failShort_ = false;
  // The check that `from` equals `to` confirms that runFileStep always copies to the same path.
  // Only successful copies are recorded.
  FileTransfer transfer_ = [this](const std::string& from,
                                  const std::string& to) -> std::expected<void, Error> {
    EXPECT_EQ(from, to);
    // An empty failOn_ never matches, since runFileStep never passes an empty path.
    if (from == failOn_)
      return std::unexpected(failShort_ ? shortageError("open " + from, EMFILE)
                                        : Error("open " + from + ": boom"));
    copied_.push_back(from);
    return {};
  };
};

TEST_F(FileStepTest, OutcomeAndCopiesForEachSituation) {
  struct Case {
    const char* what;
    RowMap row;
    std::vector<std::string> columns;
    bool withSftp;
    std::string failOn;
    FileOutcome want;
    std::vector<std::string> copies;
    // The copy of `failOn` fails for lack of descriptors; without SFTP: the connection
    // could not be made for that reason.
    bool hostShort = false;
  };
  // "first path missing" copies nothing although b exists, because the stat check comes before any
  // copy. "column outside field_map" skips zzz and still copies a. "missing file while short of
  // descriptors" stays SourceMissing, because the stat check comes before the SFTP check.
  const Case cases[] = {
      {"no path anywhere",
       {{"a", Value{}}, {"b", text("")}},
       {"a", "b"},
       true,
       "",
       FileOutcome::NoFiles,
       {}},
      {"first path missing",
       {{"a", text(missing_)}, {"b", text(present_)}},
       {"a", "b"},
       true,
       "",
       FileOutcome::SourceMissing,
       {}},
      {"no SFTP connection",
       {{"a", text(present_)}},
       {"a"},
       false,
       "",
       FileOutcome::CopyFailed,
       {}},
      {"all copied, NULL and empty skipped",
       {{"a", text(present_)}, {"b", Value{}}, {"c", text("")}, {"d", text(present_)}},
       {"a", "b", "c", "d"},
       true,
       "",
       FileOutcome::Copied,
       {present_, present_}},
      {"second file missing fails after the first copy",
       {{"a", text(present_)}, {"b", text(missing_)}},
       {"a", "b"},
       true,
       missing_,
       FileOutcome::CopyFailed,
       {present_}},
      {"byte strings are never paths",
       {{"a", Value{ValueKind::Bytes, present_}}},
       {"a"},
       true,
       "",
       FileOutcome::NoFiles,
       {}},
      {"column outside field_map",
       {{"a", text(present_)}},
       {"zzz", "a"},
       true,
       "",
       FileOutcome::Copied,
       {present_}},
      // A shortage of this host is never the row's fault; a missing file still is.
      {"second copy short of descriptors",
       {{"a", text(present_)}, {"b", text(dir_ / "other.bin")}},
       {"a", "b"},
       true,
       (dir_ / "other.bin").string(),
       FileOutcome::HostShort,
       {present_},
       true},
      {"no SFTP connection for lack of descriptors",
       {{"a", text(present_)}},
       {"a"},
       false,
       "",
       FileOutcome::HostShort,
       {},
       true},
      {"missing file while short of descriptors",
       {{"a", text(missing_)}},
       {"a"},
       false,
       "",
       FileOutcome::SourceMissing,
       {},
       true},
  };
  // The fixture is shared by all cases in one test, so the recorded copies and failure settings
  // are reset each time.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    copied_.clear();
    failOn_ = c.failOn;
    failShort_ = c.hostShort;
    // sftpShort is passed only for cases without SFTP that are marked short. Otherwise a missing
    // connection gives CopyFailed.
    const Error sftpShort = shortageError("socket", EMFILE);
    std::optional<Error> shortage;
    EXPECT_EQ(runFileStep(c.row, c.columns, c.withSftp ? &transfer_ : nullptr,
                          c.hostShort && !c.withSftp ? &sftpShort : nullptr, &shortage),
              c.want);
    EXPECT_EQ(copied_, c.copies);
    // In both the copy case and the connection case, the cause's code is expected to hold the text
    // for EMFILE.
    if (c.want == FileOutcome::HostShort) {
      ASSERT_TRUE(shortage);
      EXPECT_TRUE(isShortage(*shortage));
      EXPECT_EQ(shortage->code, "Too many open files");
    }
  }
}

// What counts as a shortage: ours by kind (through any wrapping), and a statement refused
// for lack of the server's resources (SQLSTATE class 53); never a refused value.
TEST(HostShortage, TellsShortagesFromFaultsOfTheRow) {
  struct Case {
    const char* what;
    Error err;
    bool shortage;
  };
  // SQLSTATE 53100 is in class 53, so it counts as a shortage; 23505 is a refused value and does
  // not.
  const Case cases[] = {
      {"descriptors, wrapped", shortageError("open /f", EMFILE).wrap("failed to open source file"),
       true},
      {"memory", shortageError("read /f", ENOMEM), true},
      {"destination disk full",
       Error(common::PgErrorKind::Other, "ERROR: could not extend", "53100"), true},
      {"unique violation", Error(common::PgErrorKind::Other, "ERROR: duplicate key", "23505"),
       false},
      {"missing file", Error("open /f: No such file or directory"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(isShortage(c.err), c.shortage);
  }
  // Each cause is told once per cycle; the status names them all.
  ShortageLog log;
  // The same cause is told twice under "t" but appears once in causes(). The expected string lists
  // the server message before the descriptor text, which is not the order in which they were told.
  log.tell("t", shortageError("open /a", EMFILE));
  log.tell("t", shortageError("open /b", EMFILE));
  log.tell("u", cases[2].err);
  EXPECT_EQ(log.causes(), "ERROR: could not extend; Too many open files");
  // After forget nothing is left, so causes() gives an empty string.
  log.forget();
  EXPECT_EQ(log.causes(), "");
}

}  // namespace
}  // namespace rowferry
